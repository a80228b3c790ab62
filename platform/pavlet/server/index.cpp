/*
 * Builds the index page handler. IndexHandler finds the template in the bundle, renders it once
 * with server settings and global parameters, sniffs its content type, and freezes the result in a
 * shared, read-only Page. Each request then runs servePage, which writes those same bytes with
 * status 200, whatever the method or path.
 */
#include "platform/pavlet/server/index.h"

#include <memory>

#include "platform/pavlet/bundle/index_template.h"
#include "platform/pavlet/server/reply.h"
#include "platform/pavlet/server/static.h"

namespace pavlet::server {

namespace {

constexpr std::string_view kTemplateFile = "index-pavlet.html";

struct Page {
  std::string bytes;
  std::string type;
};

// Takes the page by shared pointer, so the coroutine frame keeps it alive for the whole write.
asio::awaitable<void> servePage(std::shared_ptr<const Page> page, http::Request&, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", page->type);
  w.WriteHeader(200);
  Result<std::size_t> n = w.Write(page->bytes);
  // A short write counts as a failure too. The 500 follows WriteHeader(200), so at this point only
  // the body can still change.
  if (!n || *n < page->bytes.size()) writeError(w, 500, "500 internal server error");
  co_return;
}

}  // namespace

Result<http::Handler> IndexHandler(const config::ServerConfig& conf,
                                   const std::map<std::string, std::string>& globalParams,
                                   const Bundle& bundle) {
  Result<BundleEntry> entry = bundle.Find(kTemplateFile);
  if (!entry) return Fail(entry.error());
  // Any entry that is not a plain file is refused, just like a missing one.
  if (entry->kind != EntryKind::kFile) return Fail(Errorf("the bundle holds no {}", kTemplateFile));
  Result<std::string_view> text = entry->file->Content();
  if (!text) return Fail(text.error());

  // Errors from the template are labelled "index.html", which is the text the build-error test
  // looks for.
  Result<IndexTemplate> tmpl = IndexTemplate::Parse("index.html", *text);
  if (!tmpl) return Fail(tmpl.error());
  IndexData data;
  data.JsAllowClusterMutations = conf.AllowClusterMutations;
  data.JsRootRedirect = conf.RootRedirect;
  data.JsDisableUpgradeNotifications = conf.DisableUpgradeNotifications;
  data.JsManagedService = conf.ManagedService;
  data.JsBaseURL = conf.BaseURL;
  data.GlobalParams = globalParams;
  Result<std::string> rendered = tmpl->Render(data);
  if (!rendered) return Fail(rendered.error().Wrap("Failed to render index.html"));

  auto page = std::make_shared<Page>();
  page->bytes = std::move(*rendered);
  // The type is what a client would sniff from the page itself, so a
  // template that stops being HTML is not mislabelled.
  page->type = std::string(DetectContentType(page->bytes));
  // Made const before capture, so concurrent requests only ever read the page.
  std::shared_ptr<const Page> shared = std::move(page);
  return http::Handler(
      [shared](http::Request& req, http::ResponseWriter& w) { return servePage(shared, req, w); });
}

}  // namespace pavlet::server
