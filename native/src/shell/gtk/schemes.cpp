/*
 * Answers a web context's requests for two URL schemes. WebKit calls the callback that
 * register_scheme installs, which looks up the matching function in the shared route and lets it
 * serve the request, or refuses it when that function is empty. Pages of the app scheme are
 * answered at once from the embedded assets; requests of the local scheme go to a pool thread and
 * return to the main thread for the answer. Both paths end in answer_scheme, which turns a status,
 * headers and a body or stream into a WebKit response.
 */
#include "shell/gtk/schemes.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/mime.hpp"
#include "base/report.hpp"
#include "shell/gtk/gio_support.hpp"

namespace tessaline::shell::gtk {
namespace {

// A stream that is present wins over `body`; without one the body is sent, even when empty, so the
// response has a stream and a length in either case.
void answer_scheme(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
                   std::optional<StreamBody> streamed = std::nullopt) {
    GPtr<GInputStream> stream;
    gint64 length = 0;
    if (streamed && streamed->stream) {
        stream = adopt(istream_input_new(std::move(streamed->stream), streamed->length));
        length = static_cast<gint64>(streamed->length);
    } else {
        // The string moves to the heap before its data pointer is taken, so GBytes can refer to
        // the text without copying it. The free function deletes the string when the last
        // reference to the bytes goes, which may be long after this function returns.
        auto* owned = new std::string(std::move(body));
        const auto bytes = adopt(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
        stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
        length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    }
    const auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    auto soup_headers = adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers.get(), name.c_str(), value.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers.release());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One request of the local scheme on its way through a thread of GLib's pool.
struct LocalRequest {
    // The strings are copies, so the pool thread reads them without touching the WebKit request,
    // which is used again only on the main thread. The task owns this object and deletes it when
    // the task itself is freed.
    SchemeHandler handler;
    GPtr<WebKitURISchemeRequest> request;
    std::string label;
    std::string uri;
    std::string range;
    SchemeResponse response;
};

void register_scheme(WebKitWebContext* context, const char* scheme, const std::shared_ptr<SchemeRoute>& route,
                     std::function<void(WebKitURISchemeRequest*)> SchemeRoute::*serve) {
    // The member pointer lets one captureless callback serve both schemes. The function is looked
    // up in the route at each request, so emptying it there takes effect from the next request on.
    struct Registration {
        std::shared_ptr<SchemeRoute> route;
        std::function<void(WebKitURISchemeRequest*)> SchemeRoute::*serve;
    };
    webkit_web_context_register_uri_scheme(
        context, scheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
            const auto* registration = static_cast<Registration*>(data);
            const auto& serve_request = (*registration->route).*(registration->serve);
            if (!serve_request) return refuse_request(request);
            // An exception must not unwind through WebKit's C frames, so it is reported here and
            // the request ends with an error.
            try {
                serve_request(request);
            } catch (...) {
                report_current_exception("a scheme's request on the main thread");
                refuse_request(request);
            }
        },
        new Registration{route, serve}, [](gpointer data) { delete static_cast<Registration*>(data); });
}

}  // namespace

// WebKit marks the requests of navigations (of the top frame and of frames) with this header, and
// no other; a page cannot add it to a request of a resource of another site.
bool is_navigation(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* upgrade = headers != nullptr ? soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests") : nullptr;
    return upgrade != nullptr && g_strcmp0(upgrade, "1") == 0;
}

// The load fails with an error, unlike a 404 from answer_scheme, which is a response with a status
// and a text.
void refuse_request(WebKitURISchemeRequest* request) {
    const auto error = adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

GPtr<WebKitWebContext> new_web_context(const std::shared_ptr<SchemeRoute>& route) {
    auto context = adopt(webkit_web_context_new());
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, local_scheme);
    register_scheme(context.get(), app_scheme, route, &SchemeRoute::app);
    register_scheme(context.get(), local_scheme, route, &SchemeRoute::local);
    return context;
}

void serve_app_scheme(WebKitURISchemeRequest* request, const config::AppContext& context) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string key = path != nullptr ? path : "/";
    // The same key selects the bytes, the content type and the policy hashes, so the three belong
    // to one page. A request without a path looks up "/".
    auto bytes = context.assets->get(key);
    if (!bytes) {
        answer_scheme(request, 404, "text/plain; charset=utf-8", {}, "Not found");
        return;
    }
    const std::string type(content_type_for_path(key));
    const std::string policy =
        config::policy_with_hashes(context.settings.content_security_policy, context.assets->csp_hashes(key));
    answer_scheme(request, 200, type, {{"Content-Type", type}, {"Content-Security-Policy", policy}}, std::move(*bytes));
}

void serve_local_scheme(WebKitURISchemeRequest* request, const SchemeHandler& handler, std::string label) {
    if (!handler) {
        answer_scheme(request, 404, "text/plain; charset=utf-8", {}, "Not found");
        return;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = request_headers != nullptr ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    // The job holds its own copy of the handler and a reference to the request, since both must
    // last after this function has returned. Several jobs can run at once, so the handler must
    // bear concurrent calls.
    auto* job = new LocalRequest{handler, retain(request), std::move(label), uri != nullptr ? uri : "",
                                 range != nullptr ? range : "", {}};
    // The handler resolves paths and opens the file off the main thread; the answer is given
    // back on the main thread, where the task was made.
    const auto task = adopt(g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* done = static_cast<LocalRequest*>(g_task_get_task_data(G_TASK(result)));
            std::string type;
            // Header names compare without regard to case, and the last match wins: "content-type:
            // video/mp4" sets the type to video/mp4. With no match the type stays empty and
            // answer_scheme sets none.
            for (const auto& [name, value] : done->response.headers) {
                if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) type = value;
            }
            answer_scheme(done->request.get(), done->response.status, type, done->response.headers,
                          std::move(done->response.body), std::move(done->response.stream));
        },
        nullptr));
    g_task_set_task_data(task.get(), job, [](gpointer data) { delete static_cast<LocalRequest*>(data); });
    g_task_run_in_thread(task.get(), [](GTask* running, gpointer, gpointer data, GCancellable*) {
        auto* work = static_cast<LocalRequest*>(data);
        try {
            work->response = work->handler(work->label, work->uri, work->range);
        } catch (...) {
            report_current_exception("the local scheme's request thread");
            // The whole response is replaced, so the page gets a 500 and the request still ends.
            work->response = SchemeResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal error", {}};
        }
        // The boolean carries nothing, as the result is in the job. Returning it schedules the
        // callback above, so the response must be complete before this call.
        g_task_return_boolean(running, TRUE);
    });
}

}  // namespace tessaline::shell::gtk
