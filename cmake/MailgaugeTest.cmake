# mailgauge_test(<name> SOURCES <files...> LIBS <targets...> [LABELS tsan])
# One GoogleTest executable, its cases registered with CTest. The label "tsan"
# puts it in the set that `make test` runs again under ThreadSanitizer.
add_custom_target(tsan-tests)

function(mailgauge_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One label per test: a list here would be split into separate properties.
  set(label unit)
  if("tsan" IN_LIST T_LABELS)
    set(label tsan)
    add_dependencies(tsan-tests ${name})
  endif()
  # A hung case fails on its own after two minutes instead of holding CI
  # until its global limit; the slowest cases take seconds, under TSan too.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()
