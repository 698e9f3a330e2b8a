# Fails when PROGRAM (a linked program or a library archive) defines an
# encoder function: the decoder library and the decoder must not carry the
# encoder. Run as: cmake -DNM=nm -DPROGRAM=path -P this. With -DEXPECT=ALL it
# fails instead unless PROGRAM defines every one of them, which, run on the
# encoder library, keeps the list free of names no longer in the code.
if(NOT NM OR NOT PROGRAM)
  message(FATAL_ERROR "NM and PROGRAM must be set")
endif()
execute_process(COMMAND ${NM} -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "cannot read the symbols of ${PROGRAM}")
endif()
# Entry points of every encoder stage, the search and choice functions inside
# them, the writers of what only the encoder writes, and the image readers.
set(encoder_functions
  EncodeImage DecorrelateImage AdaptiveDecorrelate AlternativeDecorrelate AlternativeDecorrelateOwn FastEncode FastDecorrelate
  AltChooseTileCross AltChooseSplit AltEncodeWalk AltSpatialPredictions AltCodeResiduals AltSplitPlanes
  AltResidualsFromSpatial SelectBlockPredictors EvaluateBlockCandidates CompactAndWriteHeader
  ComputeChannelRanges ChooseChannelOrder LeastSquaresCoefficients WriteBlockChoice WriteCoefficientDeltas
  TransformBlockRegion DetectPalette ColourTest IndexPixels WritePaletteHeader
  CodeZeroZones FindLongRuns BuildZeroBlockTree WriteZeroBlockTree
  EntropyEncode PackCodes BuildPrefixCodeLengths RankSymbols ZeroRunStage CodeZeroRunsInPlace SeparateZeroRuns
  WriteBits WriteCompressedFile AppendStreamSet
  ReadImage ReadImageFromMemory ReadImageFromFile ReadImageFromPath ReadBitmapBytes ReadPngBytes
  ReadPnmBytes)
set(found)
foreach(name ${encoder_functions})
  # A defined function (text symbol) of that name, as "name(" in nm -C output.
  if(symbols MATCHES "[0-9a-f]+ [TtWw] ([^\n]*[ :])?${name}\\(")
    list(APPEND found ${name})
  endif()
endforeach()
if(EXPECT STREQUAL "ALL")
  set(missing ${encoder_functions})
  list(REMOVE_ITEM missing ${found})
  if(missing)
    message(FATAL_ERROR "${PROGRAM} lacks encoder functions: ${missing}")
  endif()
  message(STATUS "${PROGRAM}: every encoder function")
  return()
endif()
if(found)
  message(FATAL_ERROR "${PROGRAM} defines encoder functions: ${found}")
endif()
message(STATUS "${PROGRAM}: no encoder function")
