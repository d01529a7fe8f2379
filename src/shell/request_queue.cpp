/*
 * Orders and parses the pages' bridge requests before they run. `admit` runs a small request at
 * once when its window has no entry. Otherwise the request joins that window's queue, and
 * `parse_next` parses the front request on a detached thread. Its result returns through
 * `post_to_main` to `parsed`, which starts the next parse and then calls `run`. A window's entry
 * in the shared state exists only while it has requests waiting or one being parsed.
 */
#include "shell/request_queue.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/main_thread.h"

namespace lumra::shell {
namespace {

std::string too_many_waiting_text() {
  return "too many requests waiting to be read: wait for earlier ones to answer (at most " +
         std::to_string(RequestQueue::kMaxWaitingBytesPerPage) + " bytes)";
}

}  // namespace

RequestQueue::RequestQueue(Run run) : state_(std::make_shared<State>()) {
  state_->run = std::move(run);
}

void RequestQueue::admit(const PageId& page, BridgeRequest request,
                         std::shared_ptr<Responder> responder) {
  const std::size_t bytes = request.text.size();
  const auto found = state_->windows.find(page.window);
  // An existing entry sends even small requests to the queue, so they never overtake earlier ones.
  // For example, with no entry, a 10 KiB request runs inline and a 20 KiB one queues.
  if (found == state_->windows.end() && bytes <= kMaxInlineBytes) {
    auto payload = parse_bridge_payload(request.text);
    state_->run(page, std::move(request), std::move(payload), std::move(responder));
    return;
  }
  Window& window = state_->windows[page.window];
  // Written as a subtraction so the sum cannot overflow; `min` keeps the difference from wrapping.
  // For example, with 100 bytes of room left, a 101-byte request is refused.
  if (bytes > kMaxWaitingBytesPerPage - std::min(window.bytes, kMaxWaitingBytesPerPage)) {
    responder->reject(too_many_waiting_text());
    // Drops the entry that `operator[]` may have just created for this refused request.
    if (!window.parsing && window.waiting.empty()) state_->windows.erase(page.window);
    return;
  }
  window.bytes += bytes;
  window.waiting.push_back(Waiting{page, std::move(request), std::move(responder)});
  if (!window.parsing) parse_next(state_, page.window);
}

void RequestQueue::page_left(const PageId& page) {
  const auto found = state_->windows.find(page.window);
  if (found == state_->windows.end()) return;
  Window& window = found->second;
  std::deque<Waiting> kept;
  for (Waiting& waiting : window.waiting) {
    if (waiting.page != page) {
      kept.push_back(std::move(waiting));
      continue;
    }
    // The request being parsed is not in `waiting`, so its bytes stay counted until `parsed`
    // subtracts them.
    window.bytes -= waiting.request.text.size();
    waiting.responder->reject(kPageLeftText);
  }
  window.waiting = std::move(kept);
  if (!window.parsing && window.waiting.empty()) state_->windows.erase(found);
}

void RequestQueue::parse_next(const std::shared_ptr<State>& state,
                              const std::string& window_label) {
  Window& window = state->windows.at(window_label);
  window.parsing = true;
  // Shared because both the parsing thread and `hand_back` hold it; the thread only reads the
  // request text.
  auto waiting = std::make_shared<Waiting>(std::move(window.waiting.front()));
  window.waiting.pop_front();
  auto hand_back = [queue = std::weak_ptr<State>(state), window_label,
                    waiting](Result<Payload, std::string> payload) {
    post_to_main([queue, window_label, waiting, payload = std::move(payload)]() mutable {
      // Once the queue has gone, the weak pointer fails and the parsed result is dropped.
      if (const auto live = queue.lock())
        parsed(live, window_label, std::move(*waiting), std::move(payload));
    });
  };
  // A refusal from a thread that cannot start still goes through `hand_back`, so `parsed` clears
  // the parsing flag and the queue moves on.
  try {
    std::thread([hand_back, waiting] {
      hand_back(parse_bridge_payload(waiting->request.text));
    }).detach();
  } catch (const std::system_error& error) {
    // A thread that cannot start: the request is refused instead of lost.
    hand_back(unexpected(command_failed_text(waiting->request.command, error.what())));
  }
}

void RequestQueue::parsed(const std::shared_ptr<State>& state, const std::string& window_label,
                          Waiting request, Result<Payload, std::string> payload) {
  Window& window = state->windows.at(window_label);
  // The entry is updated and the next parse started before `run`, so later parses proceed while
  // this request runs.
  window.bytes -= request.request.text.size();
  window.parsing = false;
  if (window.waiting.empty()) {
    state->windows.erase(window_label);
  } else {
    parse_next(state, window_label);
  }
  state->run(request.page, std::move(request.request), std::move(payload),
             std::move(request.responder));
}

}  // namespace lumra::shell
