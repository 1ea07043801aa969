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

set(QX_COMMIT "c884f6c" CACHE STRING "Build commit identifier shown in the version text")

configure_file(${CMAKE_CURRENT_LIST_DIR}/qx_settings.h.in ${PROJECT_BINARY_DIR}/generated/qx_settings.h @ONLY)
