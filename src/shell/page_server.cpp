/*
 * Serves the program's own page scheme through WebKit. `register_page_scheme` hands WebKit a heap
 * copy of the resolver. `serve_page` calls that resolver for each request and turns the
 * `PageResponse` into a WebKit response with its status, content type and headers.
 * `resolve_app_url` turns application page paths into addresses on that origin.
 */
#include "shell/page_server.h"

#include <gio/gio.h>

#include "shell/gobject.h"

namespace lumra::shell {
namespace {

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  // `data` is the resolver that `register_page_scheme` allocated; the context's destroy callback
  // deletes it.
  const auto& resolver = *static_cast<PageResolver*>(data);
  PageResponse page = resolver(webkit_uri_scheme_request_get_uri(request));

  // The body moves to the heap so the GBytes can point at it without copying; the free function
  // deletes the vector when the last reference to the bytes goes.
  auto* body = new std::vector<std::uint8_t>(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
      body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The memory stream holds its own reference to the bytes, so dropping this one leaves the body
  // alive for the stream and for `body->size()` below.
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string resolve_app_url(std::string_view url) {
  // Any "://" counts as absolute. For example, "/index.html" loses its leading slash and becomes
  // `app_page_url("index.html")`.
  if (url.find("://") != std::string_view::npos) return std::string(url);
  if (url.starts_with('/')) url.remove_prefix(1);
  return manifest::app_page_url(url);
}

void register_page_scheme(WebKitWebContext* context, PageResolver resolver) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve_page, new PageResolver(std::move(resolver)),
      [](gpointer owned) { delete static_cast<PageResolver*>(owned); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace lumra::shell
