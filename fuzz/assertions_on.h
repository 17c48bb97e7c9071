#pragma once
// Every fuzz target keeps its assertions, and those of the code it reaches (Boost.URL's among
// them): a fault they catch is what the run looks for. A build that defines NDEBUG (the
// RelWithDebInfo and Release flags do) must undo it for the target (-UNDEBUG).
#ifdef NDEBUG
#error "a fuzz target must be built with its assertions on (-UNDEBUG)"
#endif
