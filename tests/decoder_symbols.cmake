# Fails when the program PROGRAM contains an encoder function: the decoder
# must not carry the encoder. Run as: cmake -DNM=nm -DPROGRAM=path -P this.
if(NOT NM OR NOT PROGRAM)
  message(FATAL_ERROR "NM and PROGRAM must be set")
endif()
execute_process(COMMAND ${NM} -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "cannot read the symbols of ${PROGRAM}")
endif()
# Entry points of every encoder stage and of the image readers.
set(encoder_functions
  EncodeImage DecorrelateImage AdaptiveDecorrelate AlternativeDecorrelate AltChooseTileCross AltChooseSplit
  SelectBlockPredictors EvaluateBlockCandidates CompactAndWriteHeader DetectPalette
  CodeZeroZones FindLongRuns BuildZeroBlockTree WriteZeroBlockTree
  EntropyEncode PackCodes WriteCompressedFile AppendStreamSet
  ReadImage ReadBitmap ReadImageFromMemory ReadImageFromFile ReadBitmapBytes ReadPngBytes ReadPnmBytes)
set(found)
foreach(name ${encoder_functions})
  # A defined function (text symbol) of that name, as "name(" in nm -C output.
  if(symbols MATCHES "[0-9a-f]+ [TtWw] ([^\n]*[ :])?${name}\\(")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} links encoder functions: ${found}")
endif()
message(STATUS "${PROGRAM}: no encoder function linked")
