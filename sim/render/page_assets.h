// The page's style sheet and script, written into every page so that it needs nothing else.
#pragma once

namespace ferro::sim {

extern const char kPageStyle[];
extern const char kPageScript[];

}  // namespace ferro::sim
