// A shared object that is not an effect module: it exports neither entry
// point, so the runtime must refuse it.
extern "C" __attribute__((visibility("default"))) int NotAnEffect() {
  return 0;
}
