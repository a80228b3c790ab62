// Collectors of the process's own figures, read at scrape time.
//
// NewProcessCollector: the standard process metrics from the kernel's
// per-process files: process_cpu_seconds_total, process_open_fds,
// process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes and
// process_start_time_seconds. Limits are the soft ones; an "unlimited"
// address space shows as 2^64-1 (1.8446744073709552e+19), the value the
// usual process collectors report for it. A file that cannot be read or
// parsed makes Collect return an error naming it.
//
// NewRuntimeCollector: figures of this program's run time, prefixed
// "pavlet_runtime_": operating-system threads, and the allocator's
// statistics (bytes in use, arena bytes, separately mapped bytes).
//
// Both are safe to collect from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/util/metrics/metrics.h"

namespace pavlet::metrics {

struct ProcFiles {
  std::string self = "/proc/self";  // holds stat, limits and fd/
  std::string stat = "/proc/stat";  // holds the boot time ("btime")
};

std::shared_ptr<Collector> NewProcessCollector(ProcFiles files = {});
std::shared_ptr<Collector> NewRuntimeCollector(ProcFiles files = {});

}  // namespace pavlet::metrics
