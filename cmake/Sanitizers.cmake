# -DQUIVO_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# -DQUIVO_SANITIZE=thread with ThreadSanitizer. Applied to everything we build.
if(QUIVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUIVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUIVO_SANITIZE must be address, thread or empty")
endif()
