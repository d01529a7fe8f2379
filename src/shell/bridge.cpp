#include "shell/bridge.h"

#include <jsc/jsc.h>

#include <optional>
#include <string_view>
#include <utility>

#include "shell/gobject.h"
#include "shell/main_thread.h"

namespace lumra::shell {
namespace {

constexpr const char* kHandlerName = "lumraBridge";

// Page side. Requests and replies travel as JSON text in DOM events on the top window;
// a cross-origin frame cannot dispatch events there.
constexpr const char* kPageScript = R"JS((function () {
  'use strict';
  if (window.NativeBridge) return;
  var pending = new Map();
  var nextId = 1;
  window.addEventListener('lumra-bridge-reply', function (event) {
    var reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    var call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var message = { id: id, cmd: String(command) };
      if (args instanceof ArrayBuffer) {
        message.bytes = Array.from(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      var text;
      try { text = JSON.stringify(message); } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent('lumra-bridge-request', { detail: text }));
    });
  }
  window.NativeBridge = { core: { invoke: invoke } };
})();
)JS";

// Isolated-world side: the only code that can post to the native handler. It names its
// document with a random text that the page cannot read, sends that name with every
// request, and passes on an event only when it was sent to that same name: an event the
// program sent to a document that has since been replaced never reaches the new one.
// The program answers {"ok":…} alone; the relay puts the request's id in front as the page
// sent it, so every call whose id can be read settles, whatever else is wrong with it.
// It is called with the size limit of a request in bytes of UTF-8, the text that refuses a
// larger one, and what a page may have on its way to the program at once. Every request is
// measured here, in the page's own process, before any of it crosses: the program reads
// each one on its main loop as it arrives, so those beyond what may be on their way wait
// here until earlier ones are answered.
constexpr const char* kRelayScript = R"JS((function (LIMIT, TOO_LARGE, WAITING_LIMIT) {
  'use strict';
  var handler = window.webkit.messageHandlers.lumraBridge;
  var random = new Uint8Array(16);
  crypto.getRandomValues(random);
  var documentId = Array.from(random, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  var encoder = new TextEncoder();
  var measured = new Uint8Array(LIMIT);
  var postedBytes = 0;
  var waiting = [];
  var nextWaiting = 0;
  function answer(id, reply) {
    var idText = typeof id === 'number' || typeof id === 'string' ? JSON.stringify(id) : 'null';
    reply = String(reply);
    window.dispatchEvent(new CustomEvent('lumra-bridge-reply', { detail: '{"id":' + idText + ',' + reply.slice(1) }));
  }
  function refusal(error) {
    return JSON.stringify({ ok: false, error: error });
  }
  // Bytes of UTF-8, as the program holds the text; more than LIMIT for any text above it.
  function byteLength(text) {
    // Each UTF-16 unit is at least one byte.
    if (text.length > LIMIT) return LIMIT + 1;
    var encoded = encoder.encodeInto(text, measured);
    return encoded.read < text.length ? LIMIT + 1 : encoded.written;
  }
  function fits(bytes) {
    return postedBytes === 0 || postedBytes + bytes <= WAITING_LIMIT;
  }
  function post(call) {
    postedBytes += call.bytes;
    handler.postMessage({ document: documentId, request: call.text }).then(function (reply) {
      settle(call, reply);
    }, function (error) {
      settle(call, refusal(String(error && error.message || error)));
    });
  }
  function settle(call, reply) {
    postedBytes -= call.bytes;
    answer(call.id, reply);
    while (nextWaiting < waiting.length && fits(waiting[nextWaiting].bytes)) {
      var next = waiting[nextWaiting];
      waiting[nextWaiting++] = undefined;
      post(next);
    }
    if (nextWaiting === waiting.length) {
      waiting = [];
      nextWaiting = 0;
    }
  }
  window.addEventListener('lumra-bridge-request', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var id;
    try { id = JSON.parse(text).id; } catch (e) { return; }
    var bytes = byteLength(text);
    if (bytes > LIMIT) { answer(id, refusal(TOO_LARGE)); return; }
    var call = { id: id, text: text, bytes: bytes };
    if (nextWaiting === waiting.length && fits(bytes)) post(call); else waiting.push(call);
  });
  Object.defineProperty(window, 'lumraDeliverEvent', {
    value: function (addressee, text) {
      if (addressee !== documentId) return;
      window.dispatchEvent(new CustomEvent('lumra-bridge-event', { detail: text }));
    }
  });
}))JS";

std::string relay_script() {
  return std::string(kRelayScript) + "(" + std::to_string(kMaxBridgeMessageBytes) + ", " +
         Json(*bridge_size_refusal(kMaxBridgeMessageBytes + 1)).dump() + ", " +
         std::to_string(kMaxWaitingBridgeBytes) + ");\n";
}

// A reply handle shared by the responder's copies; the WebKit objects are released on
// the main thread whichever thread drops the last copy.
class ReplyHandle {
 public:
  ReplyHandle(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~ReplyHandle() {
    post_to_main([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // Main thread only.
  void send(const std::string& text) const {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_, text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The characters of a JavaScript string, read without converting it.
std::optional<double> string_length(JSCValue* text) {
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(text, "length"));
  if (!jsc_value_is_number(length.get())) return std::nullopt;
  return jsc_value_to_double(length.get());
}

// The relay posts {document, request}, both text, and holds the request to its size. One
// that comes larger, which only a compromised web process could send, is refused, and not
// even converted when it has more characters than that size has bytes. The request is
// read as far as its command.
Result<BridgeRequest, std::string> read_relayed_request(JSCValue* message) {
  const std::string unreadable(kInvalidBridgeMessageText);
  if (!jsc_value_is_object(message)) return unexpected(unreadable);
  GObjectPtr<JSCValue> document(jsc_value_object_get_property(message, "document"));
  GObjectPtr<JSCValue> request_text(jsc_value_object_get_property(message, "request"));
  if (!jsc_value_is_string(document.get()) || !jsc_value_is_string(request_text.get())) {
    return unexpected(unreadable);
  }
  GCharPtr document_id(jsc_value_to_string(document.get()));
  if (document_id == nullptr) return unexpected(unreadable);
  const std::string_view id(document_id.get());
  if (id.empty() || id.size() > kMaxDocumentIdLength) return unexpected(unreadable);
  // Each UTF-16 unit is at least one byte of UTF-8.
  const std::optional<double> units = string_length(request_text.get());
  if (!units || *units > static_cast<double>(kMaxBridgeMessageBytes)) {
    return unexpected(*bridge_size_refusal(kMaxBridgeMessageBytes + 1));
  }
  GCharPtr text(jsc_value_to_string(request_text.get()));
  if (text == nullptr) return unexpected(unreadable);
  std::string request(text.get());
  if (auto refusal = bridge_size_refusal(request.size())) return unexpected(std::move(*refusal));
  auto read = read_bridge_request(std::move(request));
  if (read) read->document = id;
  return read;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const auto& on_call = *static_cast<BridgeCallHandler*>(data);
  auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(value));
  auto request = read_relayed_request(value);
  if (!request) {
    handle->send(bridge_reply_text(Answer{false, Json(request.error()).dump()}));
    return TRUE;
  }
  auto deliver = [handle](Answer answer) {
    post_to_main([handle, text = bridge_reply_text(answer)] { handle->send(text); });
  };
  auto responder = std::make_shared<Responder>(request->command, std::move(deliver));
  on_call(std::move(*request), std::move(responder));
  return TRUE;
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::string bridge_world_name(std::span<const std::uint8_t> key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "lumra-bridge-";
  for (const std::uint8_t byte : key) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0x0f];
  }
  return name;
}

void install_bridge(WebKitUserContentManager* manager, const std::string& world,
                    const std::string& extra_scripts, BridgeCallHandler on_call) {
  add_script(manager, std::string(kPageScript) + extra_scripts, nullptr);
  add_script(manager, relay_script(), world.c_str());
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         world.c_str());
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect_data(
      manager, signal.c_str(), reinterpret_cast<GCallback>(on_script_message),
      new BridgeCallHandler(std::move(on_call)),
      [](gpointer owned, GClosure*) { delete static_cast<BridgeCallHandler*>(owned); },
      G_CONNECT_DEFAULT);
}

void emit_to_web_view(WebKitWebView* web_view, const std::string& world,
                      const std::string& document, const std::string& delivery_json) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "addressee", "s", document.c_str());
  g_variant_dict_insert(&arguments, "text", "s", delivery_json.c_str());
  // Run in the relay's world: the page's own script can neither take the call nor see the
  // document name it carries.
  webkit_web_view_call_async_javascript_function(
      web_view, "if (typeof lumraDeliverEvent === 'function') lumraDeliverEvent(addressee, text);",
      -1, g_variant_dict_end(&arguments), world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace lumra::shell
