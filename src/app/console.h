// Terminal output that never blocks the core loop: text is queued and written by a thread of its
// own, so a stalled terminal or pipe only holds that thread. A command that prints as it reads
// (a streamed answer) awaits consoleDrained() so what waits in the queue stays bounded.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime.h"

namespace veltra::app {

// Any thread: queue text for standard output / standard error, written in call order.
void writeOut(std::string text);
void writeErr(std::string text);

// Core loop: resumes once less than the high-water mark (256 KiB) waits to be written.
base::Task<void> consoleDrained();

// Off the core loop: waits until everything queued is written, at most `maxMs` when it is not
// negative. Returns false when text was still waiting.
bool flushConsole(std::int64_t maxMs = -1);

}  // namespace veltra::app
