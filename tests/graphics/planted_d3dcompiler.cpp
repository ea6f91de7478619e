// A stand-in d3dcompiler_47.dll that the build puts beside the graphics
// tests, where a load by bare name would find it before the system's copy.
// The program must never load it.
extern "C" __declspec(dllexport) long D3DCompile() { return -1; }
