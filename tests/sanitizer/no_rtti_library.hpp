#pragma once
// A library built without RTTI and without the sanitizers, as WebKit's
// JavaScript engine is.

namespace palvren::testing::no_rtti {

// Makes a std::shared_ptr with a weak reference and releases its last use
// (libstdc++'s out-of-line release, which the dynamic linker binds to the
// program's instrumented copy); 2 when it went as it should.
int release_a_weakly_held_pointer();

}  // namespace palvren::testing::no_rtti
