// The dispatcher and the invocation's argument readers, with answers caught where the
// bridge would deliver them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/dispatcher.h"
#include "shell/application.h"
#include "shell/invocation.h"

namespace lumra::testing_support {
namespace {

using commands::CommandRow;
using commands::Dispatcher;
using commands::Runs;
using shell::Json;

// Collects the one answer of a call, from whichever thread gives it.
class AnswerBox {
 public:
  // Every delivery is counted, so a second answer to one call shows as a count of 2; the latest
  // answer replaces any earlier one and all waiters are woken.
  shell::Responder::Deliver deliver() {
    return [this](shell::Answer answer) {
      const std::lock_guard lock(mutex_);
      ++count_;
      answer_ = std::move(answer);
      ready_.notify_all();
    };
  }

  // Waits a bounded time for the answer; the bound only keeps a broken run from hanging.
  std::optional<shell::Answer> wait() {
    std::unique_lock lock(mutex_);
    // The predicate makes the wait return at once if the answer already came and ignores spurious
    // wakeups; after 30 seconds without one, the empty optional is returned.
    ready_.wait_for(lock, std::chrono::seconds(30), [this] { return answer_.has_value(); });
    return answer_;
  }

  // The count is read under the lock because spawned commands deliver from their own thread.
  int count() {
    const std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<shell::Answer> answer_;
  int count_ = 0;
};

// Each invocation gets its own responder wired to the box, so the box catches whatever the
// dispatcher delivers or the responder sends when it is released unanswered.
shell::Invocation invocation(const std::string& command, shell::Payload payload, AnswerBox& box) {
  return shell::Invocation(command, "main", std::move(payload), nullptr,
                           std::make_shared<shell::Responder>(command, box.deliver()));
}

// Shows whether any body ran at all; tests reset it before each call they check.
std::atomic<int> body_runs{0};

// Title is taken before body, and each failure returns at once, so the first missing or mistyped
// key is the answer, as the argument cases check.
Result<Json, std::string> notify_body(const shell::Invocation& call) {
  ++body_runs;
  auto title = call.take_string("title");
  if (!title) return unexpected(title.error());
  auto body = call.take_string("body");
  if (!body) return unexpected(body.error());
  return Json(*title + "/" + *body);
}

// Each optional taker gives a nested result: the outer one fails on a wrong type, and the inner
// optional is empty when the key is absent or null, which is answered as JSON null.
Result<Json, std::string> optionals_body(const shell::Invocation& call) {
  auto pinned = call.take_optional_string("pinnedPubkeyB64url");
  if (!pinned) return unexpected(pinned.error());
  auto flag = call.take_optional_bool("noCompress");
  if (!flag) return unexpected(flag.error());
  return Json{{"pinned", *pinned ? Json(**pinned) : Json()}, {"flag", *flag ? Json(**flag) : Json()}};
}

Result<Json, std::string> no_arguments_body(const shell::Invocation&) { return nullptr; }

// The returned string is not valid UTF-8, so writing the answer fails and the JSON library's error
// text becomes the answer.
Result<Json, std::string> bad_utf8_body(const shell::Invocation&) { return Json(std::string("\xff")); }

// Lets the tests check that an exception thrown by a spawned body becomes a failed answer.
Result<Json, std::string> throwing_body(const shell::Invocation&) { throw std::runtime_error("out of luck"); }

// Bodies are reused across Inline and Spawned rows, so the same argument readers are tested on the
// spawning path too.
constexpr CommandRow kRows[] = {
    {"lumra_notify", Runs::Inline, notify_body},
    {"lumra_verify_bootstrap", Runs::Inline, optionals_body},
    {"lumra_upload_file", Runs::Spawned, optionals_body},
    {"lumra_desktop_info", Runs::Inline, no_arguments_body},
    {"lumra_list_vault", Runs::Inline, bad_utf8_body},
    {"lumra_download_file", Runs::Spawned, throwing_body},
};

TEST(Dispatcher, NamesThatAreNoCommandAreLeftToTheShell) {
  // Near misses of table names, by one character, a blank, case or a prefix, show that names must
  // match exactly.
  for (const char* name : {"", "lumra_notif", "lumra_notify ", "lumra_Notify", "LUMRA_NOTIFY", "lumra_notifyy",
                           "lumra_list_vaul", "lumra_open_verified_chat_", "x_lumra_notify"}) {
    AnswerBox box;
    body_runs = 0;
    // An unknown name makes handle_invoke return false without running any body.
    EXPECT_FALSE(Dispatcher(kRows).handle_invoke(invocation(name, Json{{"title", "t"}, {"body", "b"}}, box))) << name;
    EXPECT_EQ(body_runs, 0);
    // The invocation was released without an answer of the dispatcher's own.
    ASSERT_EQ(box.count(), 1);
    // The single answer comes from the responder being released, not from the dispatcher itself.
    EXPECT_EQ(box.wait()->json, Json("command " + std::string(name) + " ended without an answer").dump());
  }
}

struct ArgumentCase {
  const char* command;
  Json payload;
  bool ok;
  Json answer;
};

TEST(Dispatcher, ArgumentsAreTakenInOrderAndTheFirstRefusalIsTheAnswer) {
  const std::string missing_title =
      "invalid args `title` for command `lumra_notify`: command lumra_notify missing required key title";
  const ArgumentCase cases[] = {
      {"lumra_notify", Json{{"title", " T "}, {"body", "B"}, {"extra", 1}}, true, Json(" T /B")},
      {"lumra_notify", Json{{"title", "T"}}, false,
       Json("invalid args `body` for command `lumra_notify`: command lumra_notify missing required key body")},
      {"lumra_notify", Json::object(), false, Json(missing_title)},
      {"lumra_notify", Json::array(), false, Json(missing_title)},
      {"lumra_notify", Json(nullptr), false, Json(missing_title)},
      {"lumra_notify", Json{{"Title", "T"}, {"body", "B"}}, false, Json(missing_title)},
      {"lumra_notify", Json{{"title", nullptr}, {"body", "B"}}, false,
       Json("invalid args `title` for command `lumra_notify`: invalid type: null, expected a string")},
      {"lumra_notify", Json{{"title", 5}, {"body", 7}}, false,
       Json("invalid args `title` for command `lumra_notify`: invalid type: integer `5`, expected a string")},
      {"lumra_notify", Json{{"title", -1.5}}, false,
       Json("invalid args `title` for command `lumra_notify`: invalid type: floating point `-1.5`, expected a string")},
      {"lumra_notify", Json{{"title", Json::array()}}, false,
       Json("invalid args `title` for command `lumra_notify`: invalid type: sequence, expected a string")},
      {"lumra_verify_bootstrap", Json{{"pinnedPubkeyB64url", nullptr}}, true, Json{{"pinned", nullptr}, {"flag", nullptr}}},
      {"lumra_verify_bootstrap", Json::object(), true, Json{{"pinned", nullptr}, {"flag", nullptr}}},
      {"lumra_verify_bootstrap", Json{{"pinnedPubkeyB64url", 5}}, false,
       Json("invalid args `pinnedPubkeyB64url` for command `lumra_verify_bootstrap`: invalid type: integer `5`, "
            "expected a string")},
      {"lumra_verify_bootstrap", Json{{"noCompress", "yes"}}, false,
       Json("invalid args `noCompress` for command `lumra_verify_bootstrap`: invalid type: string \"yes\", expected "
            "a boolean")},
      {"lumra_verify_bootstrap", Json{{"noCompress", false}}, true, Json{{"pinned", nullptr}, {"flag", false}}},
      {"lumra_verify_bootstrap", Json{{"noCompress", Json::object()}}, false,
       Json("invalid args `noCompress` for command `lumra_verify_bootstrap`: invalid type: map, expected a boolean")},
      {"lumra_list_vault", Json::object(), false,
       Json("[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF")},
  };
  // Each call gets a fresh box, and exactly one answer must reach it.
  for (const ArgumentCase& call : cases) {
    AnswerBox box;
    EXPECT_TRUE(Dispatcher(kRows).handle_invoke(invocation(call.command, call.payload, box)));
    ASSERT_EQ(box.count(), 1) << call.payload.dump();
    EXPECT_EQ(box.wait()->ok, call.ok) << call.payload.dump();
    // The answer is compared as JSON text, so the expected Json is dumped the same way.
    EXPECT_EQ(box.wait()->json, call.answer.dump()) << call.payload.dump();
  }
}

TEST(Dispatcher, BytesPayloadSuitsOnlyCommandsWithoutArguments) {
  AnswerBox refused;
  // A bytes payload holds no keys, so a command that reads a key refuses it with a message naming
  // that key.
  EXPECT_TRUE(Dispatcher(kRows).handle_invoke(invocation("lumra_notify", shell::Bytes{1, 2}, refused)));
  EXPECT_EQ(refused.wait()->json,
            Json("invalid args `title` for command `lumra_notify`: command lumra_notify expected a value for key title "
                 "but the IPC call used a bytes payload")
                .dump());
  AnswerBox accepted;
  // A command that reads no arguments accepts a bytes payload.
  EXPECT_TRUE(Dispatcher(kRows).handle_invoke(invocation("lumra_desktop_info", shell::Bytes{1}, accepted)));
  EXPECT_TRUE(accepted.wait()->ok);
  EXPECT_EQ(accepted.wait()->json, "null");
}

TEST(Dispatcher, SpawnedCommandReturnsAtOnceAndAnswersFromItsThread) {
  AnswerBox box;
  // An integer 1 is not taken as a boolean, and the refusal arrives from the spawned thread while
  // wait blocks until then.
  EXPECT_TRUE(Dispatcher(kRows).handle_invoke(invocation("lumra_upload_file", Json{{"noCompress", 1}}, box)));
  const auto answer = box.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, Json("invalid args `noCompress` for command `lumra_upload_file`: invalid type: integer "
                               "`1`, expected a boolean")
                              .dump());
  EXPECT_EQ(box.count(), 1);
}

TEST(Dispatcher, SpawnedCommandThatThrowsIsAnsweredAndTheProgramLives) {
  AnswerBox box;
  EXPECT_TRUE(Dispatcher(kRows).handle_invoke(invocation("lumra_download_file", Json::object(), box)));
  const auto answer = box.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  // The exception's message follows "command failed: ", and the test process keeps running.
  EXPECT_EQ(answer->json, Json("command failed: out of luck").dump());
}

TEST(Responder, AnswersOnceAndSettlesACallDroppedUnanswered) {
  AnswerBox twice;
  {
    shell::Responder responder("lumra_notify", twice.deliver());
    responder.resolve(Json(1));
    // Only the first answer counts; the later reject delivers nothing.
    responder.reject("late");
  }
  EXPECT_EQ(twice.count(), 1);
  EXPECT_EQ(twice.wait()->json, "1");

  AnswerBox dropped;
  // The shared responder is destroyed when the thread's lambda ends, and that destruction delivers
  // the "ended without an answer" refusal.
  std::thread([responder = std::make_shared<shell::Responder>("lumra_check_update", dropped.deliver())] {}).join();
  EXPECT_EQ(dropped.wait()->json, Json("command lumra_check_update ended without an answer").dump());
}

struct SharedCounter {
  int value = 0;
};

TEST(StateRegistry, SecondValueOfOneTypeEndsTheProcessNamingTheType) {
  shell::StateRegistry states;
  states.add(typeid(SharedCounter), std::make_shared<SharedCounter>());
  // EXPECT_DEATH runs the second add in a child process; the ".*" lets the printed type name hold
  // anything before SharedCounter.
  EXPECT_DEATH(states.add(typeid(SharedCounter), std::make_shared<SharedCounter>()),
               "state for type 'lumra::testing_support::.*SharedCounter' is already managed");
}

}  // namespace
}  // namespace lumra::testing_support
