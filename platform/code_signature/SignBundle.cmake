# volken_sign_bundle(<target> <bundle folder>): after <target> has assembled
# the bundle, seal and sign it with the maker's key (the development key made
# in the build folder unless VOLKEN_SIGNING_KEY_FILE names one), so that the
# app trusts updates signed the same way. Call it in the folder that defines
# <target>. A build that knows only the public key signs nothing here.
function(volken_sign_bundle target bundle)
  if(NOT VOLKEN_BUNDLE_SIGNING_KEY)
    return()
  endif()
  add_dependencies(${target} volken-codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND volken-codesign sign "${bundle}" "${VOLKEN_BUNDLE_SIGNING_KEY}"
    COMMENT "Signing ${bundle}"
    VERBATIM)
endfunction()
