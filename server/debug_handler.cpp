/*
 * Builds one handler that picks a page by exact path and sends each reply through a shared helper.
 * The process collector is registered once, when the handler is made, while stacks and figures are
 * taken anew for each request that asks for them.
 */
#include "server/debug_handler.h"

#include <memory>
#include <string>

#include "http/response_writer.h"
#include "logger/debug/full_stack.h"
#include "prom/process_collector.h"
#include "prom/registry.h"
#include "util/fmt.h"

namespace halyard::server {

namespace {

constexpr std::string_view kIndex =
    "<!DOCTYPE html>\n<html><head><title>Debug</title></head><body>\n<ul>\n"
    "<li><a href=\"threads\">threads</a>: the stacks of every thread</li>\n"
    "<li><a href=\"metrics\">metrics</a>: the process's figures</li>\n"
    "</ul>\n</body></html>\n";

void answer(http::ResponseWriter& w, int status, std::string_view type, std::string_view body) {
  w.Header().Set("Content-Type", std::string(type));
  // Keeps caches from handing out an earlier dump or earlier figures.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

http::Handler NewDebugHandler() {
  auto registry = std::make_shared<prom::Registry>();
  (void)registry->Register(prom::NewProcessCollector());
  // The captured pointer keeps the registry alive after this function returns.
  return [registry](http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.URL.Path;
    // Tested before the path, so a POST to an unknown page gets 405, not 404.
    if (r.Method != "GET" && r.Method != "HEAD") {
      // Must come before answer, which writes the status and so ends the setting of headers.
      w.Header().Set("Allow", "GET, HEAD");
      answer(w, 405, "text/plain; charset=utf-8", "Method Not Allowed\n");
      return;
    }
    if (path == "/debug/" || path == "/debug") {
      answer(w, 200, "text/html; charset=utf-8", kIndex);
    } else if (path == "/debug/threads") {
      answer(w, 200, "text/plain; charset=utf-8",
             Sprintf("Live threads: %d\n%s", logger::debug::LiveThreads(), logger::debug::FullStack()));
    } else if (path == "/debug/metrics") {
      answer(w, 200, prom::kTextContentType, prom::TextFormat(registry->Gather()));
    } else {
      answer(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    }
  };
}

}  // namespace halyard::server
