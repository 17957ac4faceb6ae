# The C++ message code is all the system uses; it needs no C or typesupport libraries.
find_package(rosidl_cmake REQUIRED)
find_package(rosidl_generator_cpp REQUIRED)
find_package(rosidl_default_runtime REQUIRED)
