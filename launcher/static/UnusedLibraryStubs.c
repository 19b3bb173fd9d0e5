/* Entry points that Debian's libcurl.a calls for GSS-API, LDAP and RTMP
 * transfers. Those libraries ship no static archive, and the launcher never
 * asks for such a transfer: each entry here fails, or does nothing where
 * it frees, so a call that should never come cannot do harm. */
#include <stddef.h>

#define GSS_FAILURE 0x000d0000u /* GSS_S_FAILURE */
#define LDAP_NOT_SUPPORTED (-12)

#define GSS_FAILS(name) \
  unsigned name(void) { return GSS_FAILURE; }
#define LDAP_FAILS(name) \
  int name(void) { return LDAP_NOT_SUPPORTED; }
#define DOES_NOTHING(name) \
  void name(void) {}
#define INT_FAILS(name, value) \
  int name(void) { return value; }

void* GSS_C_NT_HOSTBASED_SERVICE = NULL;
GSS_FAILS(gss_release_buffer)
GSS_FAILS(gss_release_name)
GSS_FAILS(gss_delete_sec_context)
GSS_FAILS(gss_import_name)
GSS_FAILS(gss_wrap)
GSS_FAILS(gss_unwrap)
GSS_FAILS(gss_display_status)
GSS_FAILS(gss_display_name)
GSS_FAILS(gss_inquire_context)
GSS_FAILS(gss_init_sec_context)

LDAP_FAILS(ldap_msgfree)
LDAP_FAILS(ldap_get_attribute_ber)
LDAP_FAILS(ldap_set_option)
LDAP_FAILS(ldap_get_option)
LDAP_FAILS(ldap_sasl_bind)
LDAP_FAILS(ldap_abandon_ext)
LDAP_FAILS(ldap_search_ext)
LDAP_FAILS(ldap_result)
LDAP_FAILS(ldap_parse_sasl_bind_result)
LDAP_FAILS(ldap_parse_result)
LDAP_FAILS(ldap_get_dn_ber)
LDAP_FAILS(ldap_url_parse)
LDAP_FAILS(ldap_unbind_ext)
LDAP_FAILS(ldap_start_tls)
LDAP_FAILS(ldap_init_fd)
INT_FAILS(ldap_msgtype, -1)
INT_FAILS(ldap_pvt_url_scheme2proto, -1)
INT_FAILS(ber_sockbuf_add_io, -1)
const char* ldap_err2string(void) { return "LDAP is not supported"; }
DOES_NOTHING(ldap_memfree)
DOES_NOTHING(ldap_free_urldesc)
DOES_NOTHING(ber_memfree)
DOES_NOTHING(ber_free)
DOES_NOTHING(ber_bvfree)

void* RTMP_Alloc(void) { return NULL; }
DOES_NOTHING(RTMP_Init)
DOES_NOTHING(RTMP_Free)
DOES_NOTHING(RTMP_Close)
DOES_NOTHING(RTMP_SetBufferMS)
INT_FAILS(RTMP_SetupURL, 0)
INT_FAILS(RTMP_Connect1, 0)
INT_FAILS(RTMP_ConnectStream, 0)
INT_FAILS(RTMP_Read, -1)
INT_FAILS(RTMP_Write, -1)
