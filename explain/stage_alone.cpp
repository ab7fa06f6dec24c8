// The program each stage of braxilon-explain is linked into, whole and
// alone with the stages below it (explain/CMakeLists.txt): it links only
// when the stage needs nothing of a stage above.
int main() { return 0; }
