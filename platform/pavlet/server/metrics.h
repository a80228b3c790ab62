// Request metrics of the JSON API and their exposition.
//
// The figures live in the process-wide default registry (platform/util/
// metrics): the standard process metrics, the run time's own figures, the
// request duration histogram (registered by InitMetrics at program start),
// the request counter (registered with the route tree and removed by its
// clean-up), and the exposition endpoint's scrape counter and in-flight
// gauge.
//
// The "path" label takes the decoded request path in full, but only the
// first 10,000 distinct paths get series of their own; later new paths are
// counted under "/other", so that requests to endless distinct paths cannot
// exhaust memory. For the same reason the "method" label is the method in
// lower case only for the standard methods (get, head, post, put, delete,
// connect, options, trace, patch); any other method counts as "other". A path
// that is not valid UTF-8 is shown with U+FFFD in place of each bad byte (the
// exposition is UTF-8).
//
// The exposition endpoint's own metrics are pavlet_metrics_scrapes_total
// (label "code") and pavlet_metrics_scrapes_in_flight.
//
// Thread-safety: the middlewares and the exposition handler run on any
// number of connection tasks at once. InitMetrics, RegisterRequestsTotal and
// UnregisterRequestsTotal are called while the route tree is built or torn
// down, on one thread.
#pragma once

#include "platform/http/http.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server {

// Once, at program start, before any command runs: the duration histogram,
// the process collector and the run-time collector.
void InitMetrics();

// Counts each request once, after `next` returns, by status code, lower-cased
// method and path.
http::Handler httpCounterPromMiddleware(http::Handler next);
// Observes each request's duration in seconds, by path.
http::Handler httpDurationPromMiddleware(http::Handler next);

// The request counter in the default registry. A second registration without
// UnregisterRequestsTotal in between is refused with an error.
Error RegisterRequestsTotal();
void UnregisterRequestsTotal();

// The exposition of the default registry (text format 0.0.4, gzip when
// accepted). The first call registers the endpoint's own scrape counter
// ("200", "500" and "503" present at zero) and in-flight gauge.
http::Handler MetricsHandler();

}  // namespace pavlet::server
