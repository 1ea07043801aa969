# Deployment settings. Each is a cache variable so a build can override it with
# -D<NAME>=<value>; the values end up in generated/qx_settings.h.

# Remote services. The defaults sit under the reserved .invalid domain so an
# unconfigured build fails fast instead of waiting on the network.
set(QX_CLOUD_DOMAIN "https://cloud.qx.invalid" CACHE STRING "Cloud verdict service base address (no trailing slash)")
set(QX_COUNTRY_LOOKUP_URL "http://country.qx.invalid" CACHE STRING "Country lookup service base address (GET <base>/iso)")
set(QX_UPDATE_URL "https://update.qx.invalid/" CACHE STRING "Update service base address (ends with a slash)")
set(QX_WEBSITE "https://qx.invalid" CACHE STRING "Product web site shown in hints")

# Rule container secrets: the AES-wrapped Blowfish key (43 base64 characters,
# no padding) and the 16-character unwrapping key. Override both for a release.
set(QX_RULE_WRAPPED_KEY "nR1A1HWSs32EInEdpBVFaJIrKAuJ19QhAsZbgaYmq+Q" CACHE STRING "Wrapped rule key (base64)")
set(QX_RULE_UNWRAP_KEY "qx-dev-unwrap-k1" CACHE STRING "Rule key unwrapping key (16 characters)")
set(QX_RULE_VERSION "3" CACHE STRING "Version number of the packed rule set")
mark_as_advanced(QX_RULE_WRAPPED_KEY QX_RULE_UNWRAP_KEY)

# Signing texts of the cloud service, one per signed endpoint, in GUID form.
# They must equal the deployed service's; the defaults serve development.
set(QX_CLOUD_LIST_KEY "850d5e2e-dd2b-42f7-904f-8603c0876097" CACHE STRING "Cloud black/white-list query signing text")
set(QX_CLOUD_SCAN_KEY "cbf6f5d0-7c24-4a24-9076-6f5f90aeeb32" CACHE STRING "Cloud scan signing text")
set(QX_CLOUD_EVENT_KEY "b21c694c-ac67-475e-b98c-6327aa5988e0" CACHE STRING "Cloud event and crash report signing text")
set(QX_CLOUD_DUMP_KEY "cac02450-83ca-4034-85d4-bf68f123d914" CACHE STRING "Cloud dump signing text")
mark_as_advanced(QX_CLOUD_LIST_KEY QX_CLOUD_SCAN_KEY QX_CLOUD_EVENT_KEY QX_CLOUD_DUMP_KEY)

# Ed25519 public key that release information must be signed with, as 64 hex
# digits (the raw 32-byte key). Left empty, the build makes a development key
# pair in the build directory (update-signing-dev.pem, a test key that never
# leaves that directory) and trusts its public half; qx_devupdate and the tests
# sign with it. A release build sets the real public key here.
set(QX_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing public key (Ed25519, 64 hex digits)")
set(QX_UPDATE_DEV_KEY "")
if(QX_UPDATE_PUBLIC_KEY STREQUAL "")
  set(QX_UPDATE_DEV_KEY "${PROJECT_BINARY_DIR}/update-signing-dev.pem")
  if(NOT EXISTS "${QX_UPDATE_DEV_KEY}")
    find_program(QX_OPENSSL openssl REQUIRED)
    execute_process(COMMAND ${QX_OPENSSL} genpkey -algorithm ed25519 -out "${QX_UPDATE_DEV_KEY}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot make the development update signing key")
    endif()
  endif()
  find_program(QX_OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${QX_OPENSSL} pkey -in "${QX_UPDATE_DEV_KEY}" -pubout -outform DER
                          -out "${PROJECT_BINARY_DIR}/update-signing-dev.pub.der"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the development update signing key")
  endif()
  # The DER form ends with the 32 raw key bytes.
  file(READ "${PROJECT_BINARY_DIR}/update-signing-dev.pub.der" der HEX)
  string(LENGTH "${der}" der_len)
  math(EXPR key_at "${der_len} - 64")
  string(SUBSTRING "${der}" ${key_at} 64 QX_UPDATE_PUBLIC_KEY_VALUE)
  message(STATUS "update: trusting the development signing key ${QX_UPDATE_DEV_KEY}")
else()
  set(QX_UPDATE_PUBLIC_KEY_VALUE "${QX_UPDATE_PUBLIC_KEY}")
endif()

set(QX_COMMIT "c884f6c" CACHE STRING "Build commit identifier shown in the version text")

configure_file(${CMAKE_CURRENT_LIST_DIR}/qx_settings.h.in ${PROJECT_BINARY_DIR}/generated/qx_settings.h @ONLY)
