#pragma once
// What each backend of the platform layer provides for the console;
// console.cpp builds the system sink on it.

namespace padload {

// The operator's signal at the end of a run (-w), with both standard
// streams flushed before it.
void systemBeep();

}  // namespace padload
