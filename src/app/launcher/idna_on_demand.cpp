// The executable's IDNA functions: ICU's own, loaded the first time a site
// address has a host of other than ASCII letters. A start with the usual
// address never loads ICU (its library and its data are large to map at every
// start); the program module links ICU as usual.

#include <dlfcn.h>

#include <unicode/uidna.h>
#include <unicode/uvernum.h>

namespace {

#define ZELMAR_STRINGIFY_(x) #x
#define ZELMAR_STRINGIFY(x) ZELMAR_STRINGIFY_(x)

// The name of an ICU function as this ICU's library exports it (with its
// version's suffix).
template <class Function>
Function* icu_function(const char* name)
{
    static void* const library = ::dlopen("libicuuc.so." ZELMAR_STRINGIFY(U_ICU_VERSION_MAJOR_NUM), RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return nullptr;
    return reinterpret_cast<Function*>(::dlsym(library, name));
}

}  // namespace

extern "C" {

UIDNA* uidna_openUTS46(uint32_t options, UErrorCode* status)
{
    static auto* const open = icu_function<UIDNA*(uint32_t, UErrorCode*)>(ZELMAR_STRINGIFY(uidna_openUTS46));
    if (!open) {
        *status = U_MISSING_RESOURCE_ERROR;
        return nullptr;
    }
    return open(options, status);
}

int32_t uidna_nameToASCII_UTF8(const UIDNA* idna, const char* name, int32_t length, char* dest, int32_t capacity,
                               UIDNAInfo* info, UErrorCode* status)
{
    static auto* const convert =
        icu_function<int32_t(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*)>(
            ZELMAR_STRINGIFY(uidna_nameToASCII_UTF8));
    if (!convert) {
        *status = U_MISSING_RESOURCE_ERROR;
        return 0;
    }
    return convert(idna, name, length, dest, capacity, info, status);
}

}  // extern "C"
