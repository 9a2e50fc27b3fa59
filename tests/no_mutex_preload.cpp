// A library to preload that replaces no mutex: vornek --preload refuses it.
extern "C" int vornek_test_not_a_mutex(int x) {
    return x + 1;
}
