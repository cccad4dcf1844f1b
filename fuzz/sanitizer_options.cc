// Defaults for every fuzz target's AddressSanitizer, whoever starts it.
//
// Clang 19 frees Asio's coroutine frames through the global operator delete,
// while Asio allocates them with aligned_alloc in its frame recycler; both
// end in the same allocator, but AddressSanitizer reports the pairing on the
// first frame it sees. Our code pairs its own allocations through the
// standard library only, which the unit tests under GCC's sanitizers check.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
