# The embedded PHP interpreter (Debian's libphp8.2 embed SAPI) with the
# decoding module and the child sandbox, as the library qx_php. Only the
# -stdin child mode uses it; the scan engine never links it.
find_program(QX_PHP_CONFIG NAMES php-config8.2 php-config REQUIRED)
execute_process(COMMAND ${QX_PHP_CONFIG} --include-dir OUTPUT_VARIABLE QX_PHP_INCLUDE_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${QX_PHP_CONFIG} --extension-dir OUTPUT_VARIABLE QX_PHP_EXTENSION_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
find_library(QX_PHP_LIBRARY NAMES php8.2 php REQUIRED)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

file(GLOB qx_php_c_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/php/*.c)
qx_library(php DEPS qx_decode PkgConfig::SECCOMP ${QX_PHP_LIBRARY} SOURCES ${qx_php_c_sources})
# PHP's headers are not warning-clean; they come in as system headers.
target_include_directories(qx_php SYSTEM PRIVATE ${QX_PHP_INCLUDE_DIR} ${QX_PHP_INCLUDE_DIR}/main
                           ${QX_PHP_INCLUDE_DIR}/Zend ${QX_PHP_INCLUDE_DIR}/TSRM ${QX_PHP_INCLUDE_DIR}/ext
                           ${QX_PHP_INCLUDE_DIR}/ext/date/lib)
target_compile_definitions(qx_php PRIVATE QX_PHP_EXTENSION_DIR="${QX_PHP_EXTENSION_DIR}")
# PHP's inline helpers call GNU extensions (memrchr in zend_memrchr); without
# their declarations a C unit would take the returned pointer as an int (the
# warning stays silent inside system headers).
target_compile_definitions(qx_php PRIVATE $<$<COMPILE_LANGUAGE:C>:_GNU_SOURCE>)

# The same code as a module for the decoding child (see
# src/php/module/decoder_module.cpp); the static libraries it pulls in are
# built position-independent for that, and their symbols stay inside it.
set_target_properties(qx_util qx_model qx_decode qx_php PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(qx_php_module MODULE ${CMAKE_CURRENT_SOURCE_DIR}/php/module/decoder_module.cpp)
target_link_libraries(qx_php_module PRIVATE qx_php)
target_link_options(qx_php_module PRIVATE -Wl,--exclude-libs,ALL -Wl,--as-needed $<$<CONFIG:Release>:-s>)
set_target_properties(qx_php_module PROPERTIES PREFIX "" OUTPUT_NAME php_decoder
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/generated)
