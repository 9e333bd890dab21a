/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  Writes the block StaticProcessorInfoDxe serves, byte for byte, to the file
  its argument names: built for the host from the driver's own source, so the
  firmware tests know what the records must say.
**/

#include <stdio.h>

#include <Uefi.h>
#include "StaticProcessorInfoBlock.h"

int
main (
  int   Argc,
  char  **Argv
  )
{
  FILE  *Out;

  if (Argc != 2) {
    fprintf (stderr, "usage: %s FILE\n", Argv[0]);
    return 2;
  }

  Out = fopen (Argv[1], "wb");
  if ((Out == NULL) || (fwrite (&gStaticProcessorInfoBlock, sizeof (gStaticProcessorInfoBlock), 1, Out) != 1) ||
      (fclose (Out) != 0))
  {
    perror (Argv[1]);
    return 1;
  }

  return 0;
}
