int framework_b_value(void);
int framework_a_value(void) { return framework_b_value() + 1; }
