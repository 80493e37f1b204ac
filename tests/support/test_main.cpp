#include <gtest/gtest.h>

#include "platform/process.h"

// Tests drive relays in process and play peers that reset: a broken pipe must end a test's
// connection, not the whole test program, just as it must not end the gateway.
int main(int argc, char** argv) {
  zgw::ignoreBrokenPipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
