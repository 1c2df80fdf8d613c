#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace murvale::app {

// "YYYY/MM/DD HH:MM:SS " for `time` as shown at its own offset (Time::Now() carries the server's
// local zone).
std::string LogPrefix(const util::Time& time);

// Writes one line to standard error: LogPrefix(now), `message`, and a newline unless `message`
// already ends in one. The line goes out in one write(2) under a process-wide lock, so lines of
// concurrent callers never mix. Write failures are ignored (logging must never stop the server)
// and errno is left as it was.
void Log(std::string_view message);

// Writes one line to standard output, formed as Log forms it: the stream of failures that a
// client was answered 500 or 503 for (a failed statement, a pool timeout, an upload's file
// write), apart from the process's own log on standard error. Never give it a secret or a
// request's content.
void Report(std::string_view message);

// While set, each line Log would write (prefix and newline included) goes to `sink` instead of
// standard error; an empty function restores standard error. The sink runs under the logger's
// lock, so it sees whole lines one at a time and must not call Log itself.
void SetLogSinkForTesting(std::function<void(std::string_view line)> sink);
// The same for the lines of Report.
void SetReportSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace murvale::app
