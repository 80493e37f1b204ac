# The Windows build's tests: the unit tests that do not lean on Linux, each program one test run
# under Wine (CMAKE_CROSSCOMPILING_EMULATOR), in one Wine prefix that a fixture makes in the build
# tree and removes after.
add_library(zgw_test_support STATIC support/log_capture.cpp support/backend_peer.cpp)
target_link_libraries(zgw_test_support PUBLIC zgw_log zgw_net zgw_control GTest::gtest)
target_include_directories(zgw_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
zgw_use_pch(zgw_test_support)
add_library(zgw_test_main STATIC support/test_main.cpp)
target_link_libraries(zgw_test_main PUBLIC GTest::gtest PRIVATE zgw_platform)
zgw_use_pch(zgw_test_main)

set(zgw_wine_prefix ${PROJECT_BINARY_DIR}/wine-prefix)
add_test(NAME Wine.CreatePrefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --create ${zgw_wine_prefix})
add_test(NAME Wine.RemovePrefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --remove ${zgw_wine_prefix})
set_tests_properties(Wine.CreatePrefix PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(Wine.RemovePrefix PROPERTIES FIXTURES_CLEANUP wine)

function(zgw_unit_test module)
  add_executable(${module}_test unit/${module}_test.cpp)
  target_link_libraries(${module}_test PRIVATE ${ARGN} zgw_test_support zgw_test_main GTest::gmock)
  zgw_use_pch(${module}_test)
  add_test(NAME Windows.${module} COMMAND ${module}_test)
  set_tests_properties(Windows.${module} PROPERTIES FIXTURES_REQUIRED wine
    ENVIRONMENT WINEPREFIX=${zgw_wine_prefix} TIMEOUT 300)
endfunction()

zgw_unit_test(endpoint zgw_net)
# Windows has no way to listen on an address the machine does not hold yet (IP_FREEBIND).
set_property(TEST Windows.endpoint APPEND PROPERTY ENVIRONMENT
  "GTEST_FILTER=-ListenOn.AddressNotYetOnThisMachineListens")
zgw_unit_test(consistent zgw_ring)
zgw_unit_test(logger zgw_log)
zgw_unit_test(compress zgw_log)
# Those two read the archive back with the build machine's Python, out of Wine's reach; the Linux
# build runs them.
set_property(TEST Windows.compress APPEND PROPERTY ENVIRONMENT
  "GTEST_FILTER=-CompressTest.ArchiveHoldsOneDeflatedEntryWithNameTimeAndBytes:CompressTest.ReplacesAnExistingArchive")
zgw_unit_test(settings zgw_gateway)
zgw_unit_test(commands zgw_control)
zgw_unit_test(control_conn zgw_control)
zgw_unit_test(service_control zgw_platform)

# The setup package and the service under Wine's service manager (a prefix of its own).
add_test(NAME Windows.SetupPackageAndService
  COMMAND ${PROJECT_SOURCE_DIR}/tests/wine/service_test ${ZGW_SETUP})
set_tests_properties(Windows.SetupPackageAndService PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
