/* A small shared object whose file seeds the ELF fuzz target: program
   headers, a build id note and an .eh_frame_hdr table. */
int kestrin_elf_seed_square(int x) { return x * x; }
int kestrin_elf_seed_twice(int x) { return kestrin_elf_seed_square(x) + x; }
