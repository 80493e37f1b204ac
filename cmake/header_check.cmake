# Every header compiled once on its own, without the precompiled header that the other targets
# force ahead of their sources: a header that leans on an include it does not make fails here.
option(ZGW_HEADER_CHECK "compile every header on its own" ON)
if(NOT ZGW_HEADER_CHECK)
  return()
endif()

set(zgw_header_roots src)
if(ZGW_TESTS)
  list(APPEND zgw_header_roots tests/support tests/load tests/unit)
endif()
set(zgw_header_sources "")
foreach(root ${zgw_header_roots})
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${root}/*.h)
  foreach(header ${headers})
    string(MAKE_C_IDENTIFIER ${header} name)
    set(source ${PROJECT_BINARY_DIR}/header_check/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${PROJECT_SOURCE_DIR}/${header}\"\n")
    list(APPEND zgw_header_sources ${source})
  endforeach()
endforeach()
# The Windows side has its own check with MinGW-w64.
list(FILTER zgw_header_sources EXCLUDE REGEX "win32")
add_library(zgw_header_check OBJECT ${zgw_header_sources})
target_link_libraries(zgw_header_check PRIVATE zgw_options OpenSSL::SSL zgw::curl zgw::systemd)
if(ZGW_TESTS)
  find_package(GTest REQUIRED)
  target_link_libraries(zgw_header_check PRIVATE GTest::gtest GTest::gmock)
  target_include_directories(zgw_header_check PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
    ${PROJECT_SOURCE_DIR}/tests/load)
endif()
