#!/usr/bin/env python3
"""Writes sitecat_builtin_data.cpp: the built-in category document (30
categories, names and descriptions in pt_br and en_us, a 32-pixel PNG icon
each) as one zlib block, with the length of the inflated text.

Run from this directory after changing the table below:
    python3 sitecat_builtin_gen.py > sitecat_builtin_data.cpp
"""
import base64
import colorsys
import struct
import zlib
from xml.sax.saxutils import escape

# id, parent, pt_br name, en_us name, pt_br description, en_us description.
# The en_us names of 2, 17 and 18 end in one blank, as the clients know them.
CATEGORIES = [
    (1, 0, "Indefinida", "Undefined",
     "Sites que não se enquadram em nenhuma outra categoria.",
     "Websites that fit into no other category."),
    (2, 57, "Sexo explícito", "Explicit Sex ",
     "Sites com conteúdo pornográfico ou de sexo explícito.",
     "Websites with pornographic or sexually explicit content."),
    (3, 39, "Preconceito / Racismo", "Hate Speech / Racism",
     "Sites que promovem ódio, discriminação ou racismo contra pessoas ou grupos.",
     "Websites that promote hatred, discrimination or racism against people or groups."),
    (4, 43, "Álcool/Fumo", "Alcohol / Tobacco",
     "Sites que promovem ou vendem bebidas alcoólicas, cigarros e outros produtos do tabaco.",
     "Websites that promote or sell alcoholic beverages, cigarettes and other tobacco products."),
    (5, 0, "Jogos de azar", "Gambling",
     "Sites de apostas, cassinos, loterias e outros jogos de azar on-line.",
     "Websites for betting, casinos, lotteries and other online gambling."),
    (6, 39, "Violência", "Violence",
     "Sites que exibem ou incentivam violência, crueldade ou agressão.",
     "Websites that show or encourage violence, cruelty or aggression."),
    (7, 41, "Misticismo", "Mysticism",
     "Sites sobre astrologia, ocultismo, esoterismo, tarô e práticas semelhantes.",
     "Websites about astrology, occultism, esotericism, tarot and similar practices."),
    (8, 50, "Diversão", "Fun",
     "Sites de entretenimento, humor, piadas, animações e passatempos.",
     "Websites for entertainment, humour, jokes, cartoons and pastimes."),
    (9, 50, "Jogos", "Games",
     "Sites de jogos on-line, de jogos para download e de notícias sobre jogos.",
     "Websites of online games, games for download and game news."),
    (10, 50, "Hobby", "Hobby",
     "Sites sobre passatempos e lazer, como coleções, artesanato e culinária.",
     "Websites about hobbies and leisure such as collecting, crafts and cooking."),
    (11, 59, "Investimento", "Investment",
     "Sites de bancos, corretoras, bolsas de valores e informações financeiras.",
     "Websites of banks, brokers, stock exchanges and financial information."),
    (12, 59, "Oferta/Procura de empregos", "Job offer / search",
     "Sites de ofertas de emprego, cadastro de currículos e recrutamento.",
     "Websites for job offers, résumé posting and recruitment."),
    (13, 0, "Viagem e turismo", "Travel and tourism",
     "Sites de agências de viagem, companhias aéreas, hotéis e guias turísticos.",
     "Websites of travel agencies, airlines, hotels and tourist guides."),
    (14, 0, "Veículos", "Vehicles",
     "Sites sobre carros, motos e outros veículos, incluindo compra e venda.",
     "Websites about cars, motorcycles and other vehicles, including buying and selling."),
    (15, 0, "Noticias", "News",
     "Sites de jornais, revistas, agências de notícias e telejornais.",
     "Websites of newspapers, magazines, news agencies and TV news."),
    (16, 62, "Encontros", "Dating",
     "Sites de namoro e de encontros entre pessoas.",
     "Websites for dating and meeting people."),
    (17, 0, "Compras", "Shopping ",
     "Lojas virtuais, leilões e sites de comparação de preços.",
     "Online stores, auctions and price comparison websites."),
    (18, 0, "Esporte", "Sports ",
     "Sites sobre esportes, clubes, campeonatos e resultados.",
     "Websites about sports, clubs, championships and results."),
    (19, 37, "Chat", "Chat",
     "Salas de bate-papo e serviços de conversa on-line pelo navegador.",
     "Chat rooms and web-based online conversation services."),
    (20, 57, "Erotismo", "Eroticism",
     "Sites com nudez ou conteúdo erótico sem sexo explícito.",
     "Websites with nudity or erotic content without explicit sex."),
    (21, 55, "Portal l Buscador", "Search Engines / Portals",
     "Portais de conteúdo geral e mecanismos de busca na Internet.",
     "General content portals and Internet search engines."),
    (22, 55, "Hacker", "Hacker",
     "Sites sobre invasão de sistemas, quebra de senhas, vírus e ferramentas de ataque.",
     "Websites about system intrusion, password cracking, viruses and attack tools."),
    (23, 39, "Crimes", "Crimes",
     "Sites que ensinam ou incentivam crimes, como fraudes, drogas ilícitas ou armas.",
     "Websites that teach or encourage crime such as fraud, illegal drugs or weapons."),
    (24, 31, "Música / MP3", "Music / MP3",
     "Sites de música, rádios on-line e download de arquivos MP3.",
     "Websites of music, online radio and MP3 downloads."),
    (25, 37, "Webmail", "Webmail",
     "Serviços de correio eletrônico usados pelo navegador.",
     "E-mail services used through the web browser."),
    (26, 55, "Navegação Anônima", "Anonymous surfing",
     "Proxies e serviços que ocultam a identidade do usuário ou contornam filtros.",
     "Proxies and services that hide the user's identity or get around filters."),
    (27, 62, "Blog/Fotolog", "Blog/Photologs",
     "Sites de diários pessoais, blogs e álbuns de fotos publicados na Internet.",
     "Websites of personal journals, blogs and photo albums published on the Internet."),
    (28, 59, "Governo", "Government",
     "Sites de órgãos públicos e de serviços do governo.",
     "Websites of public bodies and government services."),
    (29, 0, "Ganhe Navegando", "Pay to surf",
     "Sites que pagam ao usuário para navegar ou ver anúncios, como www.ganhenavegando.example.com",
     "Websites that pay users to browse or view advertisements, such as www.paytosurf.example.com"),
    (30, 62, "Rede de relacionamento", "Relationship network",
     "Redes sociais, onde usuários criam perfis e se relacionam com amigos.",
     "Social networks where users create profiles and connect with friends."),
]

MODIFIED = "Thu, 24 Aug 2006 18:46:11 GMT"


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def icon_png(cat_id):
    """A 32x32 RGB image: a disc in the category's own hue on white."""
    r, g, b = (int(v * 255) for v in colorsys.hsv_to_rgb((cat_id * 0.137) % 1.0, 0.65, 0.85))
    rows = bytearray()
    for y in range(32):
        rows.append(0)  # filter: none
        for x in range(32):
            inside = (x - 15.5) ** 2 + (y - 15.5) ** 2 <= 14 ** 2
            rows += bytes((r, g, b)) if inside else b"\xff\xff\xff"
    return (b"\x89PNG\r\n\x1a\n" +
            png_chunk(b"IHDR", struct.pack(">IIBBBBB", 32, 32, 8, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            png_chunk(b"IEND", b""))


def document():
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<data>',
             "<modificado>%s</modificado>" % MODIFIED,
             "<idiomas><idioma>pt_br</idioma><idioma>en_us</idioma></idiomas>",
             "<categorias>"]
    for cat_id, pai, pt, en, pt_desc, en_desc in CATEGORIES:
        icon = base64.b64encode(icon_png(cat_id)).decode("ascii")
        parts.append(
            "<categoria><nome><pt_br>%s</pt_br><en_us>%s</en_us></nome>"
            "<desc><pt_br>%s</pt_br><en_us>%s</en_us></desc>"
            "<id>%d</id><pai>%d</pai><icone>%s</icone></categoria>"
            % (escape(pt), escape(en), escape(pt_desc), escape(en_desc), cat_id, pai, icon))
    parts.append("</categorias></data>\n")
    return "".join(parts).encode("utf-8")


def main():
    assert len(CATEGORIES) == 30
    text = document()
    block = zlib.compress(text, 9)
    print("// Generated by sitecat_builtin_gen.py from its category table; do not edit.")
    print("// The built-in category document, zlib-compressed.")
    print('#include "records/sitecat/sitecat_builtin.h"')
    print()
    print("// clang-format off")
    print("const unsigned char cats32_xml[] = {")
    for i in range(0, len(block), 16):
        print("    " + ", ".join("0x%02x" % b for b in block[i:i + 16]) + ",")
    print("};")
    print("// clang-format on")
    print("const size_t cats32_xml_size = sizeof cats32_xml;")
    print("const size_t cats32_xml_text_size = %d;" % len(text))


if __name__ == "__main__":
    main()
