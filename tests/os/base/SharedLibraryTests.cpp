/*
 * Tests SharedLibrary against the system math library: it loads a library by name, resolves cos as
 * a typed function pointer, and reports a missing file or symbol as an error, checked by domain,
 * code and message text.
 */
#include <gtest/gtest.h>

#include "os/base/SharedLibrary.h"

namespace {

using os::SharedLibrary;

TEST(SharedLibrary, CallsAFunctionOfALibraryLoadedByItsName)
{
    os::Result<SharedLibrary> library = SharedLibrary::open("libm.so.6");
    ASSERT_TRUE(library) << library.error().localizedDescription();
    os::Result<double (*)(double)> cosine = library->function<double(double)>("cos");
    ASSERT_TRUE(cosine) << cosine.error().localizedDescription();
    // cos(0.0) is exactly 1.0, so comparing the doubles for equality is exact.
    EXPECT_EQ((*cosine)(0.0), 1.0);
}

// What is missing is an error that names it, never a crash or a null call.
TEST(SharedLibrary, AMissingFileOrSymbolIsAnErrorThatNamesIt)
{
    os::Result<SharedLibrary> missing = SharedLibrary::open("/nonexistent/libkestrin-missing.so.1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain(), os::Error::kCocoaDomain);
    EXPECT_EQ(missing.error().code(), SharedLibrary::kLoadError);
    EXPECT_NE(missing.error().localizedDescription().find("libkestrin-missing.so.1 could not be loaded: "),
              std::string::npos);

    os::Result<SharedLibrary> library = SharedLibrary::open("libm.so.6");
    ASSERT_TRUE(library);
    // The library itself opened, so the only failure left is a symbol lookup, reported as a link
    // error.
    os::Result<void*> symbol = library->symbol("kestrin_no_such_function");
    ASSERT_FALSE(symbol);
    EXPECT_EQ(symbol.error().code(), SharedLibrary::kLinkError);
    EXPECT_NE(symbol.error().localizedDescription().find("libm.so.6 has no kestrin_no_such_function"),
              std::string::npos);
}

} // namespace
