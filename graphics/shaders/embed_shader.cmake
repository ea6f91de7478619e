# Writes a C++ file holding a shader's HLSL source as a string constant.
# cmake -DINPUT=<file.hlsl> -DOUTPUT=<file.cpp> -DNAME=<constant> -P embed_shader.cmake
file(READ "${INPUT}" source)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}: do not edit.\n"
  "namespace krvl::gpu {\n"
  "extern const char* const ${NAME};\n"
  "const char* const ${NAME} = R\"krvl_hlsl(${source})krvl_hlsl\";\n"
  "} // namespace krvl::gpu\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
