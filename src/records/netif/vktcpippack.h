// The interface documents: the records of the TCP/IP configuration library
// as XML, between the administration client and the configuration daemon
// and in the stored forms of the interface list, DHCP and routing settings.
//
// Every document has the root `vktcpip` with version "2.0" and one section.
// Writers: a null buffer or length gives -3; both are cleared first; a null
// record gives 0 and no document; on success the caller frees the text with
// std::free.  Readers: absent input (null, length 0, first byte NUL) gives 0
// and a null record; otherwise a new record the caller releases with the
// record's release function and then frees, or a negative code of the XML
// toolkit and a null record.  Nothing half-read is ever handed back.
#pragma once

#include "store/vktcpip/vktcpipt.h"

// `pack_read_only` 1 adds the type, speed and counters of each interface
// (answers to the client); 0 leaves them out (the stored list).
int vktcpip_empacota_tcpip_spec(char** buffer, int* length, const vk_tcpip_spec* spec, int pack_read_only);
int vktcpip_desempacota_tcpip_spec(const char* buffer, int length, vk_tcpip_spec** out);
int vktcpip_empacota_tcpip4(char** buffer, int* length, const vk_tcpip4* t);
int vktcpip_desempacota_tcpip4(const char* buffer, int length, vk_tcpip4** out);
int vktcpip_empacota_tcpip6(char** buffer, int* length, const vk_tcpip6* t);
int vktcpip_desempacota_tcpip6(const char* buffer, int length, vk_tcpip6** out);
int vktcpip_empacota_dns(char** buffer, int* length, const vk_dns* dns);
int vktcpip_desempacota_dns(const char* buffer, int length, vk_dns** out);
int vktcpip_empacota_pppoe(char** buffer, int* length, const vk_pppoe* p);
int vktcpip_desempacota_pppoe(const char* buffer, int length, vk_pppoe** out);
int vktcpip_empacota_3g(char** buffer, int* length, const vk_3g* x);
int vktcpip_desempacota_3g(const char* buffer, int length, vk_3g** out);
int vktcpip_empacota_dhcp(char** buffer, int* length, const vk_dhcp* dhcp);
int vktcpip_desempacota_dhcp(const char* buffer, int length, vk_dhcp** out);
int vktcpip_empacota_route_protocols(char** buffer, int* length, const vk_route_protocols* rp);
int vktcpip_desempacota_route_protocols(const char* buffer, int length, vk_route_protocols** out);

// Reads a mobile-broadband provider database (root `serviceproviders`) and
// appends to `list` the providers of the country coded exactly "br", each
// with its access points.  Absent input gives 0 and leaves the list alone;
// a null list gives -3; a text that does not parse gives the toolkit's
// code.  When a country, provider or access point cannot be read the
// reason is printed, every entry of the list released (the list left
// empty) and the toolkit's code returned.
int vktcpip_desempacota_default_config(const char* text, int length, vk_common_3g_config_list* list);

// String vectors (texts each ended by a NUL, the run ended by an empty
// text): the byte count a document gives for one, every terminator
// included; an empty vector counts 2, and a null one (never written) 0.
int string_vector_size(const char* vector);
