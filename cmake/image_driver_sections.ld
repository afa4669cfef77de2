/* Linked into every driver image: the pageable routines (input sections .text.page*) go to a
 * section PAGE and the initialisation code (.text.init*) to a section INIT, as the platform's
 * loader expects them. */
SECTIONS
{
  PAGE : { *(.text.page .text.page.*) }
  INIT : { *(.text.init .text.init.*) }
}
INSERT AFTER .text;
