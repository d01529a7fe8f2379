#include "shell/bridge.h"

#include <jsc/jsc.h>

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
// It is called with the size limit of a request and the text that refuses a larger one.
constexpr const char* kRelayScript = R"JS((function (LIMIT, TOO_LARGE) {
  'use strict';
  var handler = window.webkit.messageHandlers.lumraBridge;
  var random = new Uint8Array(16);
  crypto.getRandomValues(random);
  var documentId = Array.from(random, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  function answer(text) {
    window.dispatchEvent(new CustomEvent('lumra-bridge-reply', { detail: text }));
  }
  function refuse(id, error) {
    answer(JSON.stringify({ id: id, ok: false, error: error }));
  }
  window.addEventListener('lumra-bridge-request', function (event) {
    if (typeof event.detail !== 'string') return;
    var id;
    try { id = JSON.parse(event.detail).id; } catch (e) { return; }
    // Each UTF-16 unit is at least one byte of UTF-8: a text this long is too large, and
    // it never has to cross into the program.
    if (event.detail.length > LIMIT) { refuse(id, TOO_LARGE); return; }
    handler.postMessage({ document: documentId, request: event.detail }).then(answer, function (error) {
      refuse(id, String(error && error.message || error));
    });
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
         Json(*bridge_size_refusal(kMaxBridgeMessageBytes + 1)).dump() + ");\n";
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

// The relay posts {document, request}, both text. The request is read as far as its id
// and command; a refusal is answered with the id whenever that could be read.
Result<BridgeRequest, BridgeRefusal> read_relayed_request(JSCValue* message) {
  const BridgeRefusal unreadable{Json(), std::string(kInvalidBridgeMessageText)};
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
  GCharPtr text(jsc_value_to_string(request_text.get()));
  if (text == nullptr) return unexpected(unreadable);
  auto request = read_bridge_request(text.get());
  if (request) request->document = id;
  return request;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const auto& on_call = *static_cast<BridgeCallHandler*>(data);
  auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(value));
  auto request = read_relayed_request(value);
  if (!request) {
    handle->send(
        bridge_reply_text(request.error().id, Answer{false, Json(request.error().text).dump()}));
    return TRUE;
  }
  auto deliver = [handle, id = request->id](Answer answer) {
    post_to_main([handle, text = bridge_reply_text(id, answer)] { handle->send(text); });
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
