# The order of every compile and link line of the project's targets: first the build type's
# flags, then the project's own (ZELVORA_PRESET_FLAGS, Debian's hardening), then whatever
# CMAKE_<LANG>_FLAGS hold: at the first configure CMake fills them from CFLAGS, CXXFLAGS and
# LDFLAGS (and the top-level CMakeLists.txt adds CPPFLAGS). Of two flags that contradict
# each other, GCC and clang take the last, so a packager's flag overrides the project's.
#
# Set here as directory variables, they reach this project's targets only, not a parent
# project's.

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(ZELVORA_PRESET_FLAGS "" CACHE STRING
    "Compile and link flags of a preset (sanitizers, coverage), placed before CFLAGS and CXXFLAGS")
option(ZELVORA_HARDENING
    "Debian's hardening flags (dpkg-buildflags hardening=+all, fortify level 3), each where the compiler takes it"
    OFF)

# zelvora_accepted_flags(OUT LANG FLAG...): the FLAGs that LANG's compiler accepts
# (-fcf-protection exists on x86 alone, -mbranch-protection on arm64), each checked together
# with those accepted before it (-Werror=format-security needs -Wformat).
function(zelvora_accepted_flags out lang)
    set(accepted)
    foreach(flag ${ARGN})
        list(JOIN accepted " " CMAKE_REQUIRED_FLAGS)
        string(MAKE_C_IDENTIFIER "ZELVORA_${lang}_ACCEPTS${flag}" result)
        if(lang STREQUAL "C")
            check_c_compiler_flag(${flag} ${result})
        else()
            check_cxx_compiler_flag(${flag} ${result})
        endif()
        if(${result})
            list(APPEND accepted ${flag})
        endif()
    endforeach()
    set(${out} ${accepted} PARENT_SCOPE)
endfunction()

get_property(zelvora_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
list(REMOVE_ITEM zelvora_languages RC NONE)
string(TOUPPER "${CMAKE_BUILD_TYPE}" zelvora_config)

foreach(lang ${zelvora_languages})
    set(project_flags ${ZELVORA_PRESET_FLAGS})
    if(ZELVORA_HARDENING)
        # Debian's, with the stack clash protection that Debian 12's GCC leaves off, the
        # branch protection of each architecture, and source paths relative to the tree, so
        # that the programs and their debug information do not depend on where it lies.
        zelvora_accepted_flags(hardening ${lang}
            -fstack-protector-strong -fstack-clash-protection -fcf-protection
            -mbranch-protection=standard -Wformat -Werror=format-security -Wdate-time)
        list(APPEND project_flags "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." ${hardening})
        # A level of the packager's own replaces ours rather than redefining it.
        if(NOT CMAKE_${lang}_FLAGS MATCHES "_FORTIFY_SOURCE")
            list(APPEND project_flags -D_FORTIFY_SOURCE=3)
        endif()
    endif()
    list(JOIN project_flags " " project_flags)
    if(zelvora_config)
        string(PREPEND project_flags "${CMAKE_${lang}_FLAGS_${zelvora_config}} ")
        set(CMAKE_${lang}_FLAGS_${zelvora_config} "")
    endif()
    string(STRIP "${project_flags} ${CMAKE_${lang}_FLAGS}" CMAKE_${lang}_FLAGS)
endforeach()

if(ZELVORA_HARDENING)
    # Read-only relocations and immediate binding.
    set(link_flags)
    foreach(flag LINKER:-z,relro LINKER:-z,now)
        string(MAKE_C_IDENTIFIER "ZELVORA_LINKER_ACCEPTS_${flag}" result)
        check_linker_flag(CXX ${flag} ${result})
        if(${result})
            string(REPLACE "LINKER:" "-Wl," flag ${flag})
            list(APPEND link_flags ${flag})
        endif()
    endforeach()
    list(JOIN link_flags " " link_flags)
    foreach(kind EXE SHARED MODULE)
        string(STRIP "${link_flags} ${CMAKE_${kind}_LINKER_FLAGS}" CMAKE_${kind}_LINKER_FLAGS)
    endforeach()
endif()
unset(zelvora_languages)
unset(zelvora_config)
