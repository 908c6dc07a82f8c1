int framework_b_value(void) { return 2; }
