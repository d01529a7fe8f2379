// What a user pays to seal and open a file, file to file through the page cache, next to
// `age` on the same file and to the crypto floor of the same work. Every sample is a
// process of its own (container_sample, age), started in fresh memory; the samples of
// every row run interleaved in a random order, so that a machine that slows down or
// warms up weighs on all rows alike; each output is checked after its sample, untimed.
// For each row the medians of wall time, CPU time, peak RSS and page faults come from
// the kernel (wait4).
//
//   container_bench [--dir DIR] [--size-mib N] [--samples N] [--seed N] [--sweep] [--only-sweep]
//
// --sweep adds the targets from 64 MiB to 1 GiB of random input, every size's samples
// interleaved in one run: the engine's seal beside a single pass of SHA-256 over the same
// file (the floor: the whole-file digest cannot be split) and beside `age`, on disk at equal
// durability too (the engine's committed seal and open beside `age` followed by `sync` of
// its output, the engine's with writes of 64 KiB, of its own 256 KiB and of 1 MiB a call);
// its open beside `age`; its default worker count beside fixed counts; its peak memory.
// --only-sweep leaves out the table of --size-mib. The driver stays small: a child's peak RSS as
// the kernel reports it is at least the driver's at the fork, which is printed with the figures.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Prints the reason and exits with status 1 at once; every driver error, including a failed sample
// or a failed check, ends the whole run here.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "container_bench: %s\n", what.c_str());
  std::exit(1);
}

// Defaults: 256 MiB inputs and 7 samples per row, with every file kept under ./container-bench.
struct Options {
  fs::path dir = "container-bench";
  std::size_t size_mib = 256;
  int samples = 7;
  // Without --seed the sample order comes from the clock, so each run shuffles differently; main
  // prints the seed so that an order can be repeated.
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  bool sweep = false;
  bool only_sweep = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and moves i past it; an option given last,
    // with nothing after it, fails.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--dir") {
      options.dir = value();
    } else if (arg == "--size-mib") {
      // stoul, stoi and stoull throw on text that is not a number, which ends the program
      // uncaught.
      options.size_mib = std::stoul(value());
    } else if (arg == "--samples") {
      options.samples = std::stoi(value());
    } else if (arg == "--seed") {
      options.seed = std::stoull(value());
    } else if (arg == "--sweep") {
      options.sweep = true;
    } else if (arg == "--only-sweep") {
      // --only-sweep also sets sweep, so leaving out the table always means running the sweep.
      options.sweep = true;
      options.only_sweep = true;
    } else {
      fail("unknown argument " + arg);
    }
  }
  return options;
}

struct Figures {
  double wall = 0;     // seconds
  double cpu = 0;      // seconds, user + system
  double rss_mib = 0;  // peak
  double faults = 0;   // minor + major
};

// Runs a program to its end with its output dropped (or captured), and what the kernel
// says it cost.
Figures run(const std::vector<std::string>& args, std::string* captured = nullptr) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // One capture file per driver process, named by its pid, reused by every captured run and
  // removed after each read.
  const fs::path capture =
      fs::temp_directory_path() / ("container-bench-" + std::to_string(::getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the capture file or to /dev/null; standard error stays
  // shared with the driver, so a child's messages still show.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   captured ? capture.c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The clock starts before the spawn and stops after wait4, so process start-up and exit count in
  // every wall time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawnp searches PATH, which is how age, age-keygen and sh are found without full paths.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fail("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // wait4 reaps this child and fills usage with that child's own costs alone.
  if (::wait4(pid, &status, 0, &usage) != pid) fail("cannot wait for " + args[0]);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  // A nonzero exit or a death by signal aborts the whole run and prints the full command line.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& arg : args) line += " " + arg;
    fail("failed:" + line);
  }
  if (captured) {
    std::ifstream in(capture);
    // Only the first line of output is kept; a digest fits on one line.
    std::getline(in, *captured);
    fs::remove(capture);
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  return {wall.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0,
          static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

// Inputs are written a piece at a time, so the driver stays small.
void write_input(const fs::path& path, std::size_t bytes, bool text) {
  // A file of the wanted size is kept without its content being checked, so inputs from earlier
  // runs in the same directory are reused.
  if (fs::exists(path) && fs::file_size(path) == bytes) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A fixed seed makes random input identical on every run; text mode never draws from the
  // generator.
  std::mt19937_64 random(text ? 2 : 1);
  std::string piece;
  std::size_t line = 0;
  for (std::size_t written = 0; written < bytes;) {
    piece.clear();
    // Each piece grows to at least 1 MiB: random 8-byte words land exactly on 1 MiB, while text
    // lines may run past it.
    while (piece.size() < kMiB) {
      if (text) {
        piece += "2024-05-01T12:00:" + std::to_string(line % 60) + " request " +
                 std::to_string(line) + " served from cache in " + std::to_string(line % 17) +
                 " ms\n";
        // The line counter carries across pieces, so numbering runs on through the file.
        ++line;
      } else {
        const std::uint64_t word = random();
        piece.append(reinterpret_cast<const char*>(&word), sizeof word);
      }
    }
    // Only the final piece is cut, so the file ends at exactly bytes; earlier pieces are written
    // whole.
    const std::size_t length = std::min(piece.size(), bytes - written);
    out.write(piece.data(), static_cast<std::streamsize>(length));
    written += length;
  }
  if (!out) fail("cannot write " + path.string());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Expects at least one value. It sorts a copy, and an even count averages the two middle values:
  // 1, 2, 4, 9 gives 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Figures median_of(const std::vector<Figures>& samples) {
  // Each field's median is taken on its own, so the four figures returned may come from different
  // samples.
  const auto of = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : samples) values.push_back(f.*field);
    return median(values);
  };
  return {of(&Figures::wall), of(&Figures::cpu), of(&Figures::rss_mib), of(&Figures::faults)};
}

// The things every sample needs: programs, keys, inputs and their digests.
class Bench {
 public:
  // Each run makes a new engine key and a new age key pair, which is why prepare reseals every
  // input before timing.
  explicit Bench(const Options& options) : options_(options) {
    fs::create_directories(out_dir());
    write_key();
    // The previous age key file is deleted before age-keygen writes to the same path.
    fs::remove(age_key());
    run({"age-keygen", "-o", age_key()});
  }

  [[nodiscard]] fs::path out_dir() const { return options_.dir / "out"; }
  [[nodiscard]] std::string key() const { return (options_.dir / "key.bin").string(); }
  [[nodiscard]] std::string age_key() const { return (options_.dir / "age-key.txt").string(); }

  std::string recipient() const {
    std::ifstream in(age_key());
    for (std::string line; std::getline(in, line);) {
      const std::string mark = "# public key: ";
      // rfind at position 0 is a prefix test; the recipient is the rest of the matching line.
      if (line.rfind(mark, 0) == 0) return line.substr(mark.size());
    }
    fail("no public key in " + age_key());
  }

  std::string hash(const fs::path& file) const {
    std::string digest;
    // The digest comes from the sample program's hash command, the same command the SHA-256 pass
    // row times, and is compared as text.
    run({LUMRA_CONTAINER_SAMPLE, "hash", file.string()}, &digest);
    return digest;
  }

  // Removes only the top-level entries and keeps the directory itself.
  void clear_out() const {
    for (const auto& entry : fs::directory_iterator(out_dir())) fs::remove(entry.path());
  }

 private:
  // Fills the engine key file with 32 bytes read from /dev/urandom.
  void write_key() const {
    std::ifstream random("/dev/urandom", std::ios::binary);
    char bytes[32];
    random.read(bytes, sizeof bytes);
    std::ofstream(key(), std::ios::binary).write(bytes, sizeof bytes);
  }

  // Held by reference, so the Options passed in must outlive the Bench, as main's do.
  const Options& options_;
};

// One timed command: content and row key its results, and args is the full command line, program
// first.
struct Job {
  std::string row;
  std::string content;
  std::vector<std::string> args;
  std::function<void()> check;  // untimed, after the sample
};

// One input's files: the plain input, plus a copy sealed once by the engine and one encrypted by
// age, both read by the open rows.
struct Input {
  std::string content;
  fs::path plain;
  fs::path sealed;  // by the engine
  fs::path aged;    // by age
  std::string digest;
  bool text = false;
};

// Write sizes measured on disk beside the engine's own choice (256 KiB a call).
struct WriteSize {
  std::string name;
  std::string kib;
};
// name is appended to row names, and kib is passed to the durable commands as the write size.
const WriteSize kSmallWrites{"64 KiB writes", "64"};
const WriteSize kLargeWrites{"1 MiB writes", "1024"};

// The rows of one input. Each output is checked: a sealed file is opened again and its
// content compared with the input, an opened one compared at once.
std::vector<Job> jobs_for(const Bench& bench, const Input& in) {
  const fs::path out = bench.out_dir();
  const std::string sample = LUMRA_CONTAINER_SAMPLE;
  // Builds a check that hashes file and compares it with the input's digest; the digest is copied
  // into the closure, and only bench is referenced.
  const auto expect_digest = [&bench, digest = in.digest](fs::path file) {
    return [&bench, digest, file] {
      if (bench.hash(file) != digest) fail(file.string() + " does not hold the input");
    };
  };
  // These checks run after jobs_for returns, so sample, out and digest are captured by value; only
  // bench is a reference, and it lives through the whole run.
  const auto engine_opens = [&bench, sample, out, digest = in.digest](std::string key) {
    return [&bench, sample, out, digest, key] {
      const fs::path sealed = out / "sealed.lumra";
      const fs::path kept = out / "check.lumra";
      // The seal output is renamed and then opened with worker count 0; the opened file must hash
      // to the input.
      fs::rename(sealed, kept);
      run({sample, "open", kept.string(), out.string(), key, "0"});
      if (bench.hash(out / "opened.bin") != digest)
        fail("a sealed file does not open to its input");
    };
  };
  // Decrypts age's output x.age with the driver's identity and compares the result with the input.
  const auto age_opens = [&bench, out, digest = in.digest] {
    run({"age", "-d", "-i", bench.age_key(), "-o", (out / "check.bin").string(),
         (out / "x.age").string()});
    if (bench.hash(out / "check.bin") != digest) fail("age's file does not open to its input");
  };
  const std::string plain = in.plain.string();
  const std::string sealed = in.sealed.string();
  // The whole-file rows use a key path inside the output directory, so it is removed with the
  // other outputs after each check.
  const std::string whole_key = (out / "whole.key").string();
  // Worker count 0 is the setting the rows and the sweep report call the default.
  const auto engine_seal = [&](std::string row, std::string workers) {
    return Job{std::move(row),
               in.content,
               {sample, "seal", plain, out.string(), bench.key(), std::move(workers)},
               engine_opens(bench.key())};
  };
  const auto engine_open = [&](std::string row, std::string workers) {
    return Job{std::move(row),
               in.content,
               {sample, "open", sealed, out.string(), bench.key(), std::move(workers)},
               expect_digest(out / "opened.bin")};
  };
  // The engine on disk with writes of another size than its own choice.
  const auto engine_durable_seal = [&](const WriteSize& size) {
    return Job{"engine seal + fsync, " + size.name,
               in.content,
               {sample, "durable", plain, out.string(), bench.key(), size.kib},
               engine_opens(bench.key())};
  };
  const auto engine_durable_open = [&](const WriteSize& size) {
    return Job{"engine open + fsync, " + size.name,
               in.content,
               {sample, "durable-open", sealed, out.string(), bench.key(), size.kib},
               expect_digest(out / "opened.bin")};
  };
  const fs::path aged = out / "x.age";
  // Every input gets the same rows in the same order, which lets table take row names from the
  // first input alone; the floor rows pass no check.
  return {
      engine_seal("engine seal", "0"),
      engine_seal("engine seal, 8 threads", "8"),
      engine_seal("engine seal, 4 threads", "4"),
      engine_seal("engine seal, 2 threads", "2"),
      engine_seal("engine seal, 1 thread", "1"),
      {"engine seal + fsync",
       in.content,
       {sample, "durable", plain, out.string(), bench.key()},
       engine_opens(bench.key())},
      engine_durable_seal(kSmallWrites),
      engine_durable_seal(kLargeWrites),
      engine_open("engine open", "0"),
      engine_open("engine open, 8 threads", "8"),
      engine_open("engine open, 4 threads", "4"),
      engine_open("engine open, 2 threads", "2"),
      engine_open("engine open, 1 thread", "1"),
      {"engine open + fsync",
       in.content,
       {sample, "durable-open", sealed, out.string(), bench.key()},
       expect_digest(out / "opened.bin")},
      engine_durable_open(kSmallWrites),
      engine_durable_open(kLargeWrites),
      {"streaming seal",
       in.content,
       {sample, "stream-seal", plain, out.string(), bench.key()},
       engine_opens(bench.key())},
      {"streaming open",
       in.content,
       {sample, "stream-open", sealed, out.string(), bench.key()},
       expect_digest(out / "opened.bin")},
      {"whole-file seal",
       in.content,
       {sample, "whole-seal", plain, out.string(), whole_key},
       engine_opens(whole_key)},
      {"whole-file open",
       in.content,
       {sample, "whole-open", sealed, out.string(), bench.key()},
       expect_digest(out / "opened.bin")},
      {"age -e",
       in.content,
       {"age", "-e", "-r", bench.recipient(), "-o", aged.string(), plain},
       age_opens},
      {"age -e + sync",
       in.content,
       {"sh", "-c", R"(age -e -r "$1" -o "$2" "$3" && sync "$2")", "sh", bench.recipient(),
        aged.string(), plain},
       age_opens},
      {"age -d",
       in.content,
       {"age", "-d", "-i", bench.age_key(), "-o", (out / "x.bin").string(), in.aged.string()},
       expect_digest(out / "x.bin")},
      {"age -d + sync",
       in.content,
       {"sh", "-c", R"(age -d -i "$1" -o "$2" "$3" && sync "$2")", "sh", bench.age_key(),
        (out / "x.bin").string(), in.aged.string()},
       expect_digest(out / "x.bin")},
      {"floor seal", in.content, {sample, "floor-seal", plain, in.text ? "1" : "0"}, [] {}},
      {"SHA-256 pass", in.content, {sample, "hash", plain}, [] {}},
      {"floor open", in.content, {sample, "floor-open", plain}, [] {}},
  };
}

Input prepare(const Bench& bench, const Options& options, const std::string& content,
              std::size_t bytes, bool text) {
  // Names files by content and size, for example random-256MiB.bin, so the table and the sweep
  // share the random input of equal size.
  const std::string stem = content + "-" + std::to_string(bytes / kMiB) + "MiB";
  Input in{content,
           options.dir / (stem + ".bin"),
           options.dir / (stem + ".lumra"),
           options.dir / (stem + ".age"),
           {},
           text};
  write_input(in.plain, bytes, text);
  in.digest = bench.hash(in.plain);
  // Emptied first, since the seal writes sealed.lumra into the output directory.
  bench.clear_out();
  run({LUMRA_CONTAINER_SAMPLE, "seal", in.plain.string(), bench.out_dir().string(), bench.key(),
       "0"});
  // The sealed copy moves next to the input, out of the directory that every sample clears.
  fs::rename(bench.out_dir() / "sealed.lumra", in.sealed);
  run({"age", "-e", "-r", bench.recipient(), "-o", in.aged.string(), in.plain.string()});
  return in;
}

using Results = std::map<std::pair<std::string, std::string>, std::vector<Figures>>;

Results run_interleaved(const Bench& bench, std::vector<Job> rows, int samples,
                        std::uint64_t seed) {
  std::vector<const Job*> order;
  // Each row appears samples times, and shuffling the whole list spreads every row's samples
  // across the run.
  for (int i = 0; i < samples; ++i) {
    for (const Job& job : rows) order.push_back(&job);
  }
  std::mt19937_64 shuffle(seed);
  std::shuffle(order.begin(), order.end(), shuffle);
  Results results;
  std::size_t done = 0;
  for (const Job* job : order) {
    // Clearing before the sample gives it an empty output directory; clearing after the check
    // leaves nothing for the next sample.
    bench.clear_out();
    // Keyed by content and row, so rows of the same name on different inputs stay apart.
    results[{job->content, job->row}].push_back(run(job->args));
    job->check();
    bench.clear_out();
    // Progress goes to stderr behind a carriage return, rewriting one line, so stdout holds only
    // the figures.
    std::fprintf(stderr, "\r%zu/%zu samples", ++done, order.size());
  }
  std::fprintf(stderr, "\n");
  return results;
}

void print_table(const Results& results, const std::string& content,
                 const std::vector<std::string>& rows) {
  std::printf("\n%s input\n", content.c_str());
  std::printf("  %-24s %9s %9s %11s %9s\n", "", "wall s", "CPU s", "peak MiB", "faults");
  for (const std::string& row : rows) {
    const auto found = results.find({content, row});
    // A row without results is skipped rather than printed as zero.
    if (found == results.end()) continue;
    const Figures f = median_of(found->second);
    std::printf("  %-24s %9.3f %9.3f %11.1f %9.0f\n", row.c_str(), f.wall, f.cpu, f.rss_mib,
                f.faults);
  }
}

// Prints each pair as anchor wall time over row wall time: engine seal at 0.5 s against age -e at
// 1.5 s prints 3.00x, and below 1 means the row is slower.
void print_ratios(const Results& results, const std::string& content) {
  const auto wall = [&](const std::string& row) -> std::optional<double> {
    const auto found = results.find({content, row});
    if (found == results.end()) return std::nullopt;
    return median_of(found->second).wall;
  };
  struct Ratio {
    std::string row, anchor;
  };
  const Ratio ratios[] = {
      {"engine seal", "age -e"},
      {"engine seal, 4 threads", "age -e"},
      {"engine seal", "SHA-256 pass"},
      {"engine seal + fsync", "age -e + sync"},
      {"engine open + fsync", "age -d + sync"},
      {"engine seal", "floor seal"},
      {"engine seal, 1 thread", "floor seal"},
      {"engine seal", "streaming seal"},
      {"engine seal", "whole-file seal"},
      {"engine open", "age -d"},
      {"engine open, 4 threads", "age -d"},
      {"engine open", "floor open"},
      {"engine open, 1 thread", "floor open"},
      {"engine open", "streaming open"},
      {"engine open", "whole-file open"},
  };
  for (const Ratio& ratio : ratios) {
    const auto row = wall(ratio.row);
    const auto anchor = wall(ratio.anchor);
    // A pair is left out when either of its rows has no results.
    if (!row || !anchor) continue;
    std::printf("  %-22s vs %-16s %5.2fx (%s %.3f s, %s %.3f s)\n", ratio.row.c_str(),
                ratio.anchor.c_str(), *anchor / *row, ratio.row.c_str(), *row, ratio.anchor.c_str(),
                *anchor);
  }
}

// Read from the kernel the same way as the children's figures, in MiB.
double own_peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The first line of /proc/loadavg, printed before and after a run to show how busy the machine
// was.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// The table of --size-mib: every row on random and on text input.
void table(const Bench& bench, const Options& options) {
  // Both inputs are written, hashed and sealed before any sample is timed.
  const std::size_t bytes = options.size_mib * kMiB;
  const Input inputs[] = {prepare(bench, options, "random", bytes, false),
                          prepare(bench, options, "text", bytes, true)};
  std::vector<Job> rows;
  for (const Input& in : inputs) {
    for (Job& job : jobs_for(bench, in)) rows.push_back(std::move(job));
  }
  const Results results = run_interleaved(bench, rows, options.samples, options.seed);

  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("(peak MiB is at least the driver's own %.1f MiB at the fork)\n", own_peak_mib());
  std::vector<std::string> row_names;
  // A fresh job list of the first input gives the print order of the rows.
  for (const Job& job : jobs_for(bench, inputs[0])) row_names.push_back(job.row);
  for (const Input& in : inputs) {
    print_table(results, in.content, row_names);
    print_ratios(results, in.content);
  }
}

// The rows of the sweep, and which of them are the default and the fixed worker counts.
constexpr const char* kSweepRows[] = {"engine seal",
                                      "engine seal, 1 thread",
                                      "engine seal, 2 threads",
                                      "engine seal, 4 threads",
                                      "engine seal, 8 threads",
                                      "SHA-256 pass",
                                      "age -e",
                                      "engine seal + fsync",
                                      "engine seal + fsync, 64 KiB writes",
                                      "engine seal + fsync, 1 MiB writes",
                                      "age -e + sync",
                                      "engine open + fsync",
                                      "engine open + fsync, 64 KiB writes",
                                      "engine open + fsync, 1 MiB writes",
                                      "age -d + sync",
                                      "engine open",
                                      "engine open, 1 thread",
                                      "engine open, 2 threads",
                                      "engine open, 4 threads",
                                      "engine open, 8 threads",
                                      "age -d"};

// The fastest fixed worker count of `operation` ("engine seal"): its median wall time and
// its row.
std::pair<double, std::string> best_fixed(const Results& results, const std::string& content,
                                          const std::string& operation) {
  // 1e300 lies above any real wall time, so the first count always replaces it.
  std::pair<double, std::string> best{1e300, ""};
  for (const char* suffix : {", 1 thread", ", 2 threads", ", 4 threads", ", 8 threads"}) {
    // at throws when a fixed-count row is missing, so each operation passed needs all four
    // fixed-count rows in the results.
    const double wall = median_of(results.at({content, operation + suffix})).wall;
    if (wall < best.first) best = {wall, operation + suffix};
  }
  return best;
}

void print_sweep_size(const Results& results, const std::string& content) {
  // Both helpers use at, so every row named below must be one of kSweepRows, or the lookup throws.
  const auto wall = [&](const char* row) { return median_of(results.at({content, row})).wall; };
  const auto peak = [&](const char* row) { return median_of(results.at({content, row})).rss_mib; };
  std::printf("\n%s (random input)\n", content.c_str());
  // Against SHA-256, lower is better, as it divides engine time by hash time; the "as fast as"
  // figures divide age's time by the engine's, so higher is better.
  std::printf(
      "  seal %.3f s: %.2fx the SHA-256 pass of %.3f s (target <= 1.15x); %.2fx as fast "
      "as age -e (%.3f s)\n",
      wall("engine seal"), wall("engine seal") / wall("SHA-256 pass"), wall("SHA-256 pass"),
      wall("age -e") / wall("engine seal"), wall("age -e"));
  std::printf(
      "  on disk, both synced: seal + fsync %.3f s, %.2fx as fast as age -e + sync "
      "(%.3f s)\n",
      wall("engine seal + fsync"), wall("age -e + sync") / wall("engine seal + fsync"),
      wall("age -e + sync"));
  std::printf(
      "  on disk, both synced: open + fsync %.3f s, %.2fx as fast as age -d + sync "
      "(%.3f s)\n",
      wall("engine open + fsync"), wall("age -d + sync") / wall("engine open + fsync"),
      wall("age -d + sync"));
  for (const char* operation : {"engine seal + fsync", "engine open + fsync"}) {
    const std::string small = std::string(operation) + ", " + kSmallWrites.name;
    const std::string large = std::string(operation) + ", " + kLargeWrites.name;
    std::printf("  %s by write size: 64 KiB %.3f s, 256 KiB (the engine's) %.3f s, 1 MiB %.3f s\n",
                operation, wall(small.c_str()), wall(operation), wall(large.c_str()));
  }
  std::printf("  open %.3f s: %.2fx as fast as age -d (%.3f s) (target >= 2x)\n",
              wall("engine open"), wall("age -d") / wall("engine open"), wall("age -d"));
  for (const char* operation : {"engine seal", "engine open"}) {
    // Default over best above 1 means the default worker count is slower than the best fixed
    // count.
    const auto [best, row] = best_fixed(results, content, operation);
    std::printf("  %s: default workers %.3f s, best fixed count %.3f s (%s): %.2fx\n", operation,
                wall(operation), best, row.c_str(), wall(operation) / best);
  }
  std::printf("  peak RSS: seal %.1f MiB, open %.1f MiB\n", peak("engine seal"),
              peak("engine open"));
}

// The targets from 64 MiB to 1 GiB, every sample of every size interleaved in one run.
void sweep(const Bench& bench, const Options& options) {
  std::vector<Job> rows;
  std::vector<std::string> sizes;
  // Each size gets its own input, sealed copy and age copy, all prepared before any timing.
  for (const std::size_t mib : {std::size_t{64}, std::size_t{256}, std::size_t{1024}}) {
    sizes.push_back(std::to_string(mib) + " MiB");
    const Input in = prepare(bench, options, "random", mib * kMiB, false);
    for (Job& job : jobs_for(bench, in)) {
      // Keeps only the rows named in kSweepRows and drops the rest of jobs_for's rows.
      if (std::find(std::begin(kSweepRows), std::end(kSweepRows), job.row) ==
          std::end(kSweepRows)) {
        continue;
      }
      // Replaces the content with the size label, so rows of equal names on different sizes stay
      // apart and print_sweep_size finds them by size.
      job.content = sizes.back();
      rows.push_back(std::move(job));
    }
  }
  std::printf("\nsweep: %d samples per row, output on %s (%s)\n", options.samples,
              fs::absolute(options.dir).c_str(), "page cache unless synced");
  std::printf("load average before: %s\n", load_average().c_str());
  const Results results = run_interleaved(bench, rows, options.samples, options.seed);
  std::printf("load average after: %s\n", load_average().c_str());
  for (const std::string& size : sizes) print_sweep_size(results, size);
}
}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const Bench bench(options);
  std::printf("container_bench: %zu MiB inputs, %d samples per row, seed %llu, %u CPUs\n",
              options.size_mib, options.samples, static_cast<unsigned long long>(options.seed),
              std::thread::hardware_concurrency());
  std::printf("load average before: %s\n", load_average().c_str());

  // The table and the sweep run one after the other, each as its own interleaved run with the same
  // seed.
  if (!options.only_sweep) table(bench, options);

  if (options.sweep) sweep(bench, options);
  return 0;
}
