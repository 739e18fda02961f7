# The pre-tokenisation test compares with ICU's regular-expression engine;
# only that program links ICU.
if(TARGET tensor_bpe_icu_test)
  find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
  target_link_libraries(tensor_bpe_icu_test PRIVATE ICU::i18n ICU::uc)
endif()
