# Warnings for the project's own targets.
function(quivo_warnings target)
  # C and C++ only: the resource compiler takes none of these.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers>)
endfunction()
