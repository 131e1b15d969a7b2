# Warnings for the project's own code. They are errors only when ZELK_WERROR
# is on (the presets and CI turn it on): a user's build with another compiler
# or optimisation level must not fail on a warning we have not seen.
function(zelk_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${ZELK_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wno-sign-conversion $<$<BOOL:${ZELK_WERROR}>:-Werror>)
  endif()
endfunction()
