/* Linked into every driver module: the pageable routines (input sections .text.page*) keep an
 * output section of their own, PAGE, instead of joining .text, so the module shows which of its
 * routines may be paged out and which stay resident. */
SECTIONS
{
  PAGE : { *(.text.page .text.page.*) }
}
INSERT BEFORE .text;
