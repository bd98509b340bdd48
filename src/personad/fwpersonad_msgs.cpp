/*
 * Keeps the daemon's message texts in one table indexed by FwpMsg and writes one contiguous range
 * of them to stderr. Event code takes its texts straight from the table, as invalid_command does
 * with PROF_ERRO_OP. prof_print handles texts that need no argument, while prof_print_bind and
 * prof_print_par use the table entry itself as the format.
 */
#include "personad/fwpersonad_msgs.h"

#include <cstdio>

// The position is the message number, so a text added or removed in the middle must be matched at
// the same place in FwpMsg. Too few texts still compile and leave null pointers at the end.
const char* const prof_msg[PROF_N_MSGS] = {
    "Origem",
    "Perfil",
    "versao invalida",
    "erro na decriptacao",
    "erro na assinatura",
    "operacao invalida para versao do cliente",
    "erro de sequencia",
    "perfil de usuario",
    "associacao de porta",
    "endereco da sessao invalido",
    "tamanho dos campos invalido",
    "operacao invalida",
    "Certificado X509 invalido",
    "fwpersonad - Erro ao criar arquivo com pid\n",
    "fwpersonad - Erro ao criar o socket de escuta\n",
    "fwpersonad - Erro ao criar o socket local\n",
    "fwpersonad - Erro ao criar o socket de resposta\n",
    "fwpersonad - Erro ao realizar o bind na porta %d/udp\n",
    "fwpersonad - Erro ao realizar o bind no socket local\n",
    "fwpersonad - Erro de alocacao de memoria\n",
    "fwpersonad - Erro ao chamar funcao chown\n",
    "fwpersonad - Erro ao chamar funcao chmod\n",
    "fwpersonad - Erro ao chamar funcao listen\n",
    "fwpersonad - Erro ao abrir device de comunicacao com o kernel\n",
    "fwpersonad - Parametro [%s] invalido\n",
    "Erro ao abrir estados do cluster. Abortando...",
    "Usuario desconhecido",
    "Seguranca do cliente aceita por regra",
    "Seguranca do cliente rejeitada por regra",
    "Seguranca do cliente aceita pela acao padrao",
    "Seguranca do cliente rejeitada pela acao padrao",
    "Clientes antigos nao sao aceitos pelo perfil",
    "Excesso de tentativas de logon incorreto",
    "Operacao de Envio de Dados",
    "Sem usuario",
    "Verifyd talvez esteja sobrecarregado ou morto",
    "Verifyd enviou dados invalidos",
    "Operacao de adicionar informacoes do usuario",
    "Operacao de replicacao das informacoes do usuario",
    "Comitando",
    "Regras de seguranca",
    "Tratamento de Pedidos de Sessoes Externos",
    "Tratamento de Replicacao de Pedidos de Sessoes",
    "Tratamento de Pedidos Internos",
    "Tratamento de Autenticadores Externos",
    "Tratamento da Listagem de Usuarios",
    "Comunicacao do cluster",
    "Leitura falhou",
    "Pacote invalido recebido",
    "Maximo de usuarios por IP atingido",
    "Conflito na replicacao de login (crypt)",
    "Conflito na replicacao de atualizacao sessao (crypt)",
    "Conflito na replicacao de logout (crypt)",
    "Conflito na replicacao de login",
    "Possivel problema no disco rigido ou espaco insuficiente.",
    "O perfil padrao %s sera atribuido para o %s.",
    "Grupo",
};

namespace {

// Both ends count as inside; prof_print silently drops a message numbered outside them.
bool printed_text(FwpMsg m) { return m >= PROF_ERRO_PID && m <= PROF_ERRO_PAR; }

}  // namespace

// The texts with a conversion are printed only through the two functions that
// supply its argument; the others have none and go out as they stand.
void prof_print(FwpMsg m) {
  // Returning here keeps an out-of-range number from indexing the table, and keeps fputs from
  // printing a raw %d or %s.
  if (!printed_text(m) || m == PROF_ERRO_BIND || m == PROF_ERRO_PAR) return;
  // fputs adds no newline, so these texts carry their own.
  std::fputs(prof_msg[m], stderr);
  std::fflush(stderr);
}

void prof_print_bind(int port) {
  // The entry must keep exactly one int conversion; port 1022 gives "porta 1022/udp".
  std::fprintf(stderr, prof_msg[PROF_ERRO_BIND], port);
  std::fflush(stderr);
}

void prof_print_par(const char* arg) {
  // A null argument prints as "Parametro [] invalido", since %s must not be given a null pointer.
  std::fprintf(stderr, prof_msg[PROF_ERRO_PAR], arg != nullptr ? arg : "");
  std::fflush(stderr);
}
