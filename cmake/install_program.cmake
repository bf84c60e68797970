# Run by cmake --install for each program of halyard_install_programs
# (Halyard.cmake): the program's debug sections and symbol table are copied
# into a file of the build tree once per link, the installed program loses
# them and names that file in its debug link, and the debug component
# installs the file.

# The file in dir holding what is taken from program, made again when the
# program is newer. Installs running side by side (the integration tests)
# each write a file of their own and rename it into place.
function(halyard_debug_file objcopy program dir out)
  get_filename_component(name "${program}" NAME)
  set(debug "${dir}/${name}.debug")
  if("${program}" IS_NEWER_THAN "${debug}")
    file(MAKE_DIRECTORY "${dir}")
    string(RANDOM LENGTH 12 suffix)
    execute_process(COMMAND "${objcopy}" --only-keep-debug "${program}" "${debug}.${suffix}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      file(REMOVE "${debug}.${suffix}")
      message(FATAL_ERROR "Cannot copy the debug sections of ${program}")
    endif()
    file(RENAME "${debug}.${suffix}" "${debug}")
  endif()
  set(${out} "${debug}" PARENT_SCOPE)
endfunction()

function(halyard_strip_installed objcopy program dir destination)
  halyard_debug_file("${objcopy}" "${program}" "${dir}" debug)
  get_filename_component(name "${program}" NAME)
  set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
  execute_process(COMMAND "${objcopy}" --strip-all "--add-gnu-debuglink=${debug}" "${installed}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Cannot strip ${installed}")
  endif()
endfunction()

function(halyard_install_debug_file objcopy program dir destination)
  halyard_debug_file("${objcopy}" "${program}" "${dir}" debug)
  file(INSTALL "${debug}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}/.debug")
endfunction()
