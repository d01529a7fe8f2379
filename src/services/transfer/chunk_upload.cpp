#include "services/transfer/chunk_upload.h"

#include <algorithm>
#include <exception>
#include <future>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/sha256.h"

namespace lumra::services {
namespace {

using core::ContainerError;
using Kind = ContainerError::Kind;
using ChunkOutcome = Result<void, ContainerError>;
using Permits = std::counting_semaphore<kMaxChunkTasks>;

constexpr std::string_view kFrameContentType = "application/octet-stream";

ContainerError network_error(std::string text) {
  return ContainerError::with_text(Kind::Network, std::move(text));
}

std::string chunk_label(std::uint32_t index) {
  return "chunk #" + std::to_string(index);
}

bool is_accepted(long status) {
  return (status >= 200 && status <= 299) || status == 409;
}
bool is_worth_retrying(long status) {
  return status == 429 || (status >= 500 && status <= 599);
}

ChunkOutcome post_frame(const TransferClient& transfer, const std::string& url, std::uint32_t index,
                        const core::Bytes& frame) {
  ContainerError failure = network_error({});
  for (unsigned attempt = 0; attempt < kChunkAttempts; ++attempt) {
    auto status = transfer.client.post(url, kFrameContentType, frame);
    if (status && is_accepted(*status)) return {};
    if (status) {
      failure = network_error(chunk_label(index) + " HTTP " + http_status_text(*status));
      if (!is_worth_retrying(*status)) return unexpected(std::move(failure));
    } else {
      failure = network_error(chunk_label(index) + ": " + status.error().message);
    }
    if (attempt + 1 < kChunkAttempts) std::this_thread::sleep_for(kChunkRetryStep * (attempt + 1));
  }
  return unexpected(std::move(failure));
}

// Rebuilds frame `index` from the file as it is now. A file that changed since the
// manifest was built would give frames that no longer match it, and a box nobody can
// open; such a frame is never sent.
ChunkOutcome upload_chunk(const ChunkUploadJob& job, std::uint32_t index) {
  core::Bytes chunk(core::kChunkSize);
  auto read = read_at(job.file.get(), chunk, std::uint64_t{index} * core::kChunkSize);
  if (!read) return unexpected(ContainerError::with_text(Kind::Io, std::move(read.error())));
  chunk.resize(*read);

  const core::AesKey key(job.key.span().data(), core::kAesKeyBytes);
  auto frame = core::seal_chunk(key, index, chunk, job.compressed);
  if (!frame) return unexpected(std::move(frame.error()));
  if (!core::constant_time_equal(core::sha256_hex(*frame), job.frame_digests.at(index))) {
    return unexpected(ContainerError::with_text(
        Kind::Io, "file changed during upload (" + chunk_label(index) + ")"));
  }
  const std::string url =
      job.transfer.base_url + "/api/box/" + job.box_id + "/chunks/" + std::to_string(index);
  return post_frame(job.transfer, url, index, *frame);
}

// Gives the permit back however the task ends.
class PermitReturn {
 public:
  explicit PermitReturn(std::shared_ptr<Permits> permits) : permits_(std::move(permits)) {}
  PermitReturn(const PermitReturn&) = delete;
  PermitReturn& operator=(const PermitReturn&) = delete;
  ~PermitReturn() { permits_->release(); }

 private:
  std::shared_ptr<Permits> permits_;
};

// Starts the task of chunk `index`, which already holds a permit. Its outcome comes
// through the future, also when no thread could be started.
std::future<ChunkOutcome> spawn_chunk_task(const std::shared_ptr<const ChunkUploadJob>& job,
                                           const std::shared_ptr<Permits>& permits,
                                           std::uint32_t index) {
  auto promise = std::make_shared<std::promise<ChunkOutcome>>();
  std::future<ChunkOutcome> outcome = promise->get_future();
  try {
    std::thread([job, permits, promise, index] {
      const PermitReturn permit(permits);
      try {
        promise->set_value(upload_chunk(*job, index));
      } catch (const std::exception& error) {
        promise->set_value(unexpected(network_error(chunk_label(index) + ": " + error.what())));
      }
    }).detach();
  } catch (const std::system_error& error) {
    permits->release();
    promise->set_value(
        unexpected(network_error("failed to spawn thread: " + std::string(error.what()))));
  }
  return outcome;
}

}  // namespace

Result<void, ContainerError> upload_chunks(std::shared_ptr<const ChunkUploadJob> job,
                                           unsigned max_tasks, EventSink& events) {
  const auto permit_count = static_cast<std::ptrdiff_t>(std::clamp(max_tasks, 1U, kMaxChunkTasks));
  auto permits = std::make_shared<Permits>(permit_count);
  const auto chunk_count = static_cast<std::uint32_t>(job->frame_digests.size());

  // Every task is started before any outcome is looked at, so a failure never keeps
  // later chunks from being sent.
  std::vector<std::future<ChunkOutcome>> outcomes;
  outcomes.reserve(chunk_count);
  for (std::uint32_t index = 0; index < chunk_count; ++index) {
    permits->acquire();
    outcomes.push_back(spawn_chunk_task(job, permits, index));
  }

  std::uint64_t done = 0;
  for (std::future<ChunkOutcome>& outcome : outcomes) {
    if (ChunkOutcome result = outcome.get(); !result) return result;
    emit_transfer_progress(events, kUploadProgressEvent, ++done, chunk_count);
  }
  return {};
}

}  // namespace lumra::services
