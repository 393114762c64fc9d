# Packs the folder BUNDLE (…/VOLKEN.app) into the zip OUT with the bundle
# as the archive's top-level entry. Run with cmake -P.
if(NOT IS_DIRECTORY "${BUNDLE}")
  message(FATAL_ERROR "no app bundle at ${BUNDLE}")
endif()
get_filename_component(parent "${BUNDLE}" DIRECTORY)
get_filename_component(name "${BUNDLE}" NAME)
get_filename_component(outdir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${outdir}")
file(REMOVE "${OUT}.part")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${OUT}.part" --format=zip "${name}"
  WORKING_DIRECTORY "${parent}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not pack ${BUNDLE}")
endif()
file(RENAME "${OUT}.part" "${OUT}")
