#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lumra/core/result.h"
#include "shell/bridge_message.h"
#include "shell/invocation.h"
#include "shell/page_id.h"

namespace lumra::shell {

// The requests of the pages that wait for their arguments to be parsed. A small request
// that finds none of its window's waiting is parsed at once; any other is parsed on a
// thread of its own, one of a window's at a time, and handed on to the main thread in the
// order the requests came, so a page's calls still run in the order it made them. A page
// that sends more than it may have waiting is refused before anything of it is parsed.
// Main thread only.
class RequestQueue {
 public:
  // Parsed in well under a millisecond.
  static constexpr std::size_t kMaxInlineBytes = 16 * 1024;
  // Room for all that a page's relay lets be on its way to the program at once.
  static constexpr std::size_t kMaxWaitingBytesPerPage = kMaxWaitingBridgeBytes;

  // Takes a request with its parsed arguments, or the text that refuses them.
  using Run = std::function<void(const PageId& page, BridgeRequest request,
                                 Result<Payload, std::string> payload,
                                 std::shared_ptr<Responder> responder)>;

  explicit RequestQueue(Run run);

  // Parses the request from `page` and runs it, now or later.
  void admit(const PageId& page, BridgeRequest request, std::shared_ptr<Responder> responder);
  // The page's requests still waiting are refused; one being parsed is run, and its page
  // found gone, as it comes back.
  void page_left(const PageId& page);

 private:
  struct Waiting {
    PageId page;
    BridgeRequest request;
    std::shared_ptr<Responder> responder;
  };
  struct Window {
    std::deque<Waiting> waiting;
    std::size_t bytes = 0;  // of the requests waiting and of the one being parsed
    bool parsing = false;
  };
  struct State {
    Run run;
    std::map<std::string, Window, std::less<>> windows;
  };

  static void parse_next(const std::shared_ptr<State>& state, const std::string& window_label);
  static void parsed(const std::shared_ptr<State>& state, const std::string& window_label,
                     Waiting request, Result<Payload, std::string> payload);

  // Shared with the threads' answers, which find nothing once the queue has gone.
  std::shared_ptr<State> state_;
};

}  // namespace lumra::shell
