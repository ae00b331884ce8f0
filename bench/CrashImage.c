/* One of the many images the crash-capture benchmark loads. */
int crash_bench_image_value(void)
{
    return 42;
}
