# The fuzz targets, each <name>_fuzz.cpp here with its seeds in corpus/<name>/ and, for JSON
# inputs, the tokens of json.dict.
set(tessaline_fuzz_targets store_reader menu_answer url_parser local_scheme channel_frame)
set(tessaline_fuzz_json_targets store_reader menu_answer channel_frame)
