// Test support: the shared temporary folder, under the name platform's tests use.
#pragma once

#include "testsupport/test_folder.h"

namespace zelmar::platform::test {

using TestFolder = testsupport::TestFolder;

}  // namespace zelmar::platform::test
