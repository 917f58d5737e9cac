# Mode selection helpers and the repository list (no dependencies beyond base).
tamo_module(ide_entry SOURCES entry.cpp repo_list.cpp DEPS tamo_base)
